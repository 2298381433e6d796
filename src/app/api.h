#pragma once
// Api: the signing service's handle to the window. It is bound to the page as well, but
// offers the page nothing; the entry hands it to the service, which reads the window context
// from it whenever it raises the PIN prompt.
#include "window/context_holder.h"

namespace orvel::app {

class Api : public window::ContextHolder {};

}  // namespace orvel::app
