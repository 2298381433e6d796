#pragma once
// The stamp as the appearance of the signature's widget, written by the update itself: an
// image XObject (ISO 32000-1 §8.9.5, its alpha as a soft mask, §11.6.5.3) drawn by a form
// XObject (§8.10) that is the widget's normal appearance (§12.5.5) on the chosen page. The
// page's content and resources stay as they are.
#include <array>
#include <cstdint>
#include <qpdf/QPDF.hh>
#include <vector>

#include "pdf/stamp/picture.h"
#include "pdf/writer/plan.h"
#include "pdf/writer/string_crypt.h"
#include "pdf/writer/syntax.h"
#include "utils/result.h"

namespace orvel::pdf {

// Where the stamp goes and what it shows. The rectangle is in PDF units on the page as a person
// sees it: turned by its /Rotate, with the origin at the lower-left corner of its visible area
// (the CropBox, within the MediaBox) and y growing upwards. The image fills the rectangle, upright
// to that person.
struct PageStamp {
  std::uint32_t page = 0;  // counted from 1
  double x = 0, y = 0, width = 0, height = 0;
  const Image* image = nullptr;
};

// Page `number` (counted from 1) of the page tree, in order; a null object when there is none.
QPDFObjectHandle FindPage(QPDF& reader, std::uint32_t number);
std::uint32_t PageCount(QPDF& reader);

// A rectangle [x0 y0 x1 y1] with x0 < x1 and y0 < y1.
using Box = std::array<double, 4>;
// [a b c d e f] of a "cm" operator (§8.3.4).
using Matrix = std::array<double, 6>;

// The matrix that maps the image's unit square onto the rectangle at (x, y), width × height,
// as a page whose visible area is `box` shows it when turned by `rotate` degrees clockwise (0,
// 90, 180 or 270), with the image's top up.
Matrix StampMatrix(const Box& box, int rotate, double x, double y, double width, double height);

// The page's visible area: its CropBox within its MediaBox, both possibly inherited, and its
// /Rotate as 0, 90, 180 or 270 (anything else counts as 0, as readers take it).
Box VisibleBox(QPDFObjectHandle page);
int PageRotation(QPDFObjectHandle page);

// Refuses a stamp that would not show whole on its page, before anything is drawn or written:
// a page the document lacks ("page out of range: N (the document has M pages)"), a side under
// one point ("stamp size out of range: …"), or a rectangle that does not lie within the page
// as shown, turned by its /Rotate and cut to its visible area ("stamp off the page: …", with the
// page's size as shown). May throw qpdf's exceptions for a damaged page tree.
Status CheckPlacement(QPDF& reader, const PageStamp& stamp);

// What the update adds for the stamp: the page its widget goes on, the widget's /Rect and
// /AP entries, and the new objects, numbered from `next` on (which it advances). The
// appearance's bounding box is the rectangle, in the page's user space, so the form draws the
// image with StampMatrix's own matrix: exactly where, and turned as, the page shows it.
struct StampAppearance {
  QPDFObjectHandle page;
  DictionaryChanges widgetEntries;
  std::vector<PlannedObject> objects;  // the image, its soft mask, the form
};
// Fails as CheckPlacement does, for an empty image, or for a page that is not an indirect
// object.
Result<StampAppearance> PlanStamp(QPDF& reader, const PageStamp& stamp, const StringCrypt& crypt, int& next);

}  // namespace orvel::pdf
