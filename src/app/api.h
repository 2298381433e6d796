#pragma once
// Api: the signing service's handle to the window. It is bound to the page as well, but
// offers the page nothing; the service reads the window context from the one published Api.
#include "app/context_holder.h"

namespace orvel::app {

class Api : public ContextHolder {};

// The process-wide Api the service reads; published once, before the service starts.
void PublishApi(Api* api);
Api& PublishedApi();

}  // namespace orvel::app
