// The archive of one result directory: a flat tar file in the tmp directory
// holding each meta file and, right after it, the picture it names.
//
// Format: libarchive's pax-restricted writer. Every entry is ustar, named by
// the file's base name, mode 0600, uid and gid 0, mtime 0; a pax header
// ("PaxHeader/<name>", one path= record) precedes only a name longer than 100
// bytes or not pure ASCII. No padding after the two closing zero blocks: an
// archive without entries is exactly 1024 zero bytes.
//
// Pictures are outside input (any ROS publisher names them), so a picture
// counts only when the text after its last "/" ends in .jpg, .jpeg, .png,
// .bmp, .webp, .tif or .tiff (any ASCII case) and the path is a regular file,
// not a link: lstat, then fstat on the descriptor opened with O_NOFOLLOW and
// O_NONBLOCK (a FIFO never blocks). Exactly the fstat size is copied; a file
// that shrank meanwhile fails the archive. A picture that does not exist (also
// when it vanished before the open) is missing, silently; anything else that
// is not a regular image file is missing with one warning naming the path.
// A path holding a NUL byte names no file (the system would act on the text
// before it): missing, with a warning that shows the path %q-quoted so the
// byte is visible. Meta files get the same checked open, and there a refusal
// is an error.
//
// The archive has a name only between its creation and the unlink right
// after it: it lives as long as its descriptor, so however the process ends
// (a kill, _Exit, a fatal line) no archive is left in the tmp directory.
//
// Errors read like the operating system's ("lstat <dir>: no such file or
// directory", "open /tmp/<uuid>.tar: file exists") or name the tar step and
// libarchive's text. The result directory and its files are never changed
// here, except by RemoveArchivedPictures.
//
// Threads: any number of archives may be written at once, one per thread. The
// writing thread's locale is C.UTF-8 while a TarWriter lives (libarchive
// converts names by the thread locale), then restored.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "robotlib/base/error.h"
#include "robotlib/base/file.h"
#include "robotlib/base/unique_fd.h"

struct archive;

namespace robot::water_detect {

// One tar writer on a descriptor it never closes.
class TarWriter {
 public:
  static Result<std::unique_ptr<TarWriter>> Open(int fd);
  ~TarWriter();
  TarWriter(const TarWriter&) = delete;
  TarWriter& operator=(const TarWriter&) = delete;

  // Appends one entry named `name` holding exactly `size` bytes read from
  // `fd` (`path` names it in errors). An early end of file is an error. When
  // `keep` is given it receives the bytes.
  Error AddEntry(const std::string& name, int fd, off_t size, const std::string& path, std::string* keep = nullptr);

  // Writes the closing blocks and flushes; the error of a full disk often
  // shows only here.
  Error Close();

 private:
  class ThreadLocale;
  TarWriter();
  std::unique_ptr<ThreadLocale> locale_;  // outlives the archive
  struct archive* archive_ = nullptr;
};

// "<tmp_dir>/<name>.tar", created for this task only (O_EXCL, O_NOFOLLOW,
// mode 0600, read and write) and unlinked at once; the file goes with the
// descriptor. A failed unlink fails the creation: "remove <path>: <why>".
class ArchiveFile {
 public:
  static Result<std::unique_ptr<ArchiveFile>> Create(const std::string& tmp_dir, const std::string& name);
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;

  // The name it was created under, no longer on disk: for error texts and the
  // object's "orgin_file".
  const std::string& path() const { return path_; }
  int fd() const { return fd_.Get(); }
  // Back to the first byte, to read what was written; a failure reads
  // "seek <path>: <why>".
  Error Rewind();

 private:
  ArchiveFile(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  UniqueFd fd_;
};

// What createTarFile made: the archive, rewound (gone when this goes), and
// the pictures that went into it, each with the identity fstat gave when it
// was copied (identities[i] is that of pictures[i]).
struct TarArchive {
  std::unique_ptr<ArchiveFile> file;
  std::vector<std::string> pictures;
  std::vector<FileIdentity> identities;
};

// "no file found": the error of a directory without any file. One instance,
// so that a caller tells it from a failure with Is(), never by its text.
const Error& NoFileFound();

// createTarFile: archives every non-directory under `dir` (walked in byte
// order of names, flat) as a meta file followed by its picture. A directory
// without any file fails with NoFileFound(). On any error the archive is
// gone.
Result<TarArchive> CreateTarFile(const std::string& dir, const std::string& name, const std::string& tmp_dir);

// Unlinks each archived picture that is still the very file archived: an
// lstat of its path must show the device, inode, size and modification time
// it had when copied. A camera that reuses picture names may have put a newer
// picture there meanwhile; such a file is kept, with the warning "picture
// <path> left alone: <why>\n" (why: replaced or changed since it was
// archived, or the lstat's error). A picture already gone is passed over
// silently, as are failed unlinks.
void RemoveArchivedPictures(const TarArchive& archive);

// True when the text after the last "/" of `path` ends in an image extension.
bool HasImageExtension(const std::string& path);

}  // namespace robot::water_detect
