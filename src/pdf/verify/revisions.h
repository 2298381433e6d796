#pragma once
// The revisions of a PDF file as its cross-reference sections tell them (ISO 32000-1 §7.5.4,
// §7.5.6, §7.5.8). Each incremental update appends its objects, a cross-reference section
// that gives them their places, and a trailer that points back (/Prev) at the section before,
// and ends in "startxref N %%EOF". A signature's byte range covers the file up to the end of
// one revision, so what each later revision adds, replaces or frees is what changed after
// that signature.
//
// The file is read as its bytes lie, streamed, never whole, and without the document model,
// which merges the sections into one table and would hide which revision defined what. A
// hostile file costs a bounded number of sections, entries and bytes parsed per section; a
// section that does not read to its end is reported as such, with what was read before the
// fault.
//
// A signature check takes the revision whose `end` is where the signature's byte range ends
// (a complete list, every section parsed): the objects that the revisions after it define or
// free are the changes made after the signature. Sections are grouped by the chain, never by
// where their bytes lie, so an update that points back at a section hidden inside signed bytes
// still counts as an update, and its objects as changes.
#include <cstdint>
#include <vector>

#include "utils/result.h"

namespace orvel::pdf {

struct ObjectId {
  int number = 0;
  int generation = 0;
  bool operator==(const ObjectId&) const = default;
};

// An object that a cross-reference section gives a place: added by its revision, or replacing
// an object of the same number from an earlier one.
struct DefinedObject {
  ObjectId id;  // the generation of an object in an object stream is 0
  // Where the section says the object starts, counted from the file's first byte (see
  // RevisionList::headerAt); meaningless for an object in an object stream.
  std::uint64_t offset = 0;
  int objectStream = 0;  // the object stream that holds it, or 0 when it lies in the file itself
};

// One revision: the bytes from the end of the one before up to and with its "%%EOF", and the
// cross-reference sections that its "startxref" adds to the chain.
struct Revision {
  // Just past its "%%EOF" and the line end (CR, LF or CR LF) after it: the length of the file
  // as this revision left it. The file's size when the revision has no "%%EOF".
  std::uint64_t end = 0;
  bool terminated = false;  // its "startxref … %%EOF" was found
  // Where its sections start, counted from the file's first byte, oldest first: usually one.
  // A linearized file's first revision has two (its main section, then the first page's), and
  // a table whose trailer names a cross-reference stream (/XRefStm) counts that stream as part
  // of itself, at the table's place.
  std::vector<std::uint64_t> sections;
  bool parsed = false;                 // every section read to its end; otherwise the lists hold what was read
  std::vector<DefinedObject> objects;  // in use: added or replaced, in the order listed
  std::vector<ObjectId> freed;         // marked free, with the generation listed
};

struct RevisionList {
  // Where "%PDF-" starts. Readers count a file's offsets from there when bytes come before it;
  // the offsets above are turned into offsets from the file's first byte.
  std::uint64_t headerAt = 0;
  // In the chain's order, oldest first; each terminated revision ends after the one before.
  // A revision ends at the last "startxref … %%EOF" that names its newest section. A section
  // that no such marker names, or whose marker does not end after the revision before (a
  // hostile file can name an old section again near its end), is counted with the next newer
  // revision: what a section defines is never taken for older than it is.
  std::vector<Revision> revisions;
  // The chain was followed to a section without /Prev: no loop, no section past the limits,
  // no section whose /Prev could not be read. An incomplete list may lack older revisions.
  bool complete = false;
};

// The limits that keep a hostile file bounded; a file past them is read up to them and
// reported incomplete.
inline constexpr int kMaxXrefSections = 10'000;
inline constexpr std::int64_t kMaxXrefEntries = 1 << 22;  // in all sections together

// The revisions of the `size` bytes of the file open at `fd`, from the chain that the file's
// last "startxref" starts. Fails when that "startxref" is missing or names no place in the
// file, or when the file cannot be read; never throws.
Result<RevisionList> ReadRevisions(int fd, std::uint64_t size);

}  // namespace orvel::pdf
