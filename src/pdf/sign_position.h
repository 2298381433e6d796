#pragma once
// Signing with a visible stamp at a place a web page chose: the stamp is drawn for the signer
// and shown on the page by an approval signature, as its field's appearance (or put onto the
// page by the stamp script and covered by an invisible signature). Also the signer's details
// that the stamp and the service's answer show.
#include <cstdint>
#include <string>
#include <string_view>

#include "orvel/config.h"

#include "pdf/sign.h"
#include "utils/bytes.h"
#include "utils/result.h"
#include "utils/x509.h"

namespace orvel::pdf {

struct SignerInfo {
  std::string SN;  // surname
  std::string G;   // given name
  std::string O;   // organisation
  std::string OU;  // organisational unit
  std::string T;   // title
};

SignerInfo ExtractSignerInfo(::X509* certificate);

// How the stamp gets onto its page. Native: the signature's own update shows it as the new
// signature field's appearance, and nothing is run or written besides the signed copy.
// Python: the stamp script (PyMuPDF) appends it to a stamped copy as page content, an update of
// its own, which is then signed; a document that already carries a signature is stamped the
// native way, since new page content after a signature counts as a change to what it signed.
enum class StampEngine { Native, Python };
// The build's choice, ORVEL_STAMP_ENGINE.
inline constexpr StampEngine kStampEngine =
    std::string_view(ORVEL_STAMP_ENGINE) == "python" ? StampEngine::Python : StampEngine::Native;

// Where the stamp goes, as the web page asked: page counted from 1, the lower-left corner and
// the size in PDF units (points), on the page as it is shown (turned by its /Rotate, origin at
// the lower-left corner of its visible area).
struct StampPosition {
  std::uint32_t Page = 0;
  double X = 0;
  double Y = 0;
  double Width = 0;
  double Height = 0;
};

// What a positioned request must get right before anyone is asked for a PIN: the document
// takes another signature (CheckChangesAllowed), the page exists in it (pages count from 1),
// the rectangle is at least a point a side and lies on the page as shown (CheckPlacement), it
// makes a stamp within the image limits, and a picture that will be drawn decodes ("image
// decode error: " and why not).
Status CheckStampRequest(const StampPosition& position, DocumentToSign& document, bool coverImage, ByteView image);

// Signs `document` with a stamp at `position` into its signed copy; a document that takes no
// signature, or a stamp that would not show whole on its page, is refused before the token is
// taken. The stamp carries `image`
// when `coverImage` is set and the image is not empty, and the signing time as its date. With
// the script, the stamp file (source + ".stamp.png") and the stamped copy (source +
// ".stamped.pdf") exist only while it runs.
Result<SignedDocument> SignApiPositionPDF(DocumentToSign& document, crypto::PreparedToken token, const crypto::Pin& pin,
                                          const std::string& serial, const StampPosition& position, bool coverImage,
                                          ByteView image, const SigningOptions& options,
                                          StampEngine engine = kStampEngine);
Result<SignedDocument> SignApiPositionPDF(const std::string& source, const crypto::Pin& pin, const std::string& serial,
                                          const StampPosition& position, bool coverImage, ByteView image,
                                          const SigningOptions& options, StampEngine engine = kStampEngine);

}  // namespace orvel::pdf
