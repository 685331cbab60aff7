#ifndef CRAU_ARCHIVE_STORED_KIND_H_
#define CRAU_ARCHIVE_STORED_KIND_H_

namespace crau {

// How an operation's stored data becomes its output: as it is (REPLACE),
// through a bzip2 decoder (REPLACE_BZ) or through an xz one (REPLACE_XZ).
enum class StoredKind { plain, bzip2, xz };

}  // namespace crau

#endif  // CRAU_ARCHIVE_STORED_KIND_H_
