#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/environment.hpp"
#include "platform/core/error.hpp"
#include "platform/core/file_system.hpp"
#include "platform/core/file_system_steps.hpp"
#include "platform/core/tree_removal.hpp"
#include "platform/windows/unique_handle.hpp"
#include "platform/windows/utf16.hpp"
#include "platform/windows/win32_error.hpp"

namespace platform {
namespace {

using windows::to_utf16;
using windows::to_utf8;
using windows::UniqueHandle;
using windows::win32_error;

bool is_separator(char c) noexcept {
  return c == '/' || c == '\\';
}

bool is_drive_letter(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Length of the part of `path` that names a root and that no trailing-separator trimming or
// parent step may cut into: "C:\" (3), "C:" (2), "\" (1), "\\server\share\" and
// "\\?\C:\" (up to and including the separator after the share or drive), else 0.
std::size_t root_length(std::string_view path) noexcept {
  if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
    // "\\server\share\", "\\?\C:\", "\\.\device\": two components after the leading pair.
    std::size_t at = 2;
    for (int component = 0; component < 2; ++component) {
      while (at < path.size() && !is_separator(path[at])) {
        ++at;
      }
      if (at < path.size()) {
        ++at;
      }
    }
    return at;
  }
  if (path.size() >= 2 && is_drive_letter(path[0]) && path[1] == ':') {
    return path.size() >= 3 && is_separator(path[2]) ? 3 : 2;
  }
  return !path.empty() && is_separator(path[0]) ? 1 : 0;
}

std::string_view without_trailing_separators(std::string_view path) noexcept {
  const std::size_t root = root_length(path);
  while (path.size() > root && is_separator(path.back())) {
    path.remove_suffix(1);
  }
  return path;
}

// The last separator of `path` at or after `from`, or npos.
std::size_t last_separator(std::string_view path, std::size_t from) noexcept {
  for (std::size_t at = path.size(); at > from; --at) {
    if (is_separator(path[at - 1])) {
      return at - 1;
    }
  }
  return std::string_view::npos;
}

// Paths of up to this many UTF-16 units reach the system as they are; longer ones go through
// the "\\?\" form, which lifts MAX_PATH (260) but takes the path literally, so it is made full
// (absolute, "." and ".." resolved, '/' turned into '\') first. 248 is CreateDirectoryW's limit:
// a directory path must leave room for an 8.3 name below it.
constexpr std::size_t kPlainPathLimit = 247;

// `wide` as a full path in the "\\?\" form.
std::wstring extended_path(const std::wstring& wide, const std::string& operation,
                           const std::string& path) {
  std::wstring full(wide.size() + 16, L'\0');
  for (;;) {
    const DWORD length =
        ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0) {
      throw win32_error(::GetLastError(), operation, path);
    }
    if (length < full.size()) {
      full.resize(length);
      break;
    }
    full.resize(length);
  }
  if (full.rfind(L"\\\\?\\", 0) == 0 || full.rfind(L"\\\\.\\", 0) == 0) {
    return full;
  }
  if (full.rfind(L"\\\\", 0) == 0) {
    return L"\\\\?\\UNC\\" + full.substr(2);
  }
  return L"\\\\?\\" + full;
}

// `path` as the system takes it: UTF-16, in the "\\?\" form when it is long or `always_full`.
// Throws Error (kInvalidInput) for a NUL byte, which would cut it short, or text that is not
// UTF-8.
std::wstring system_path(const std::string& path, const std::string& operation,
                         bool always_full = false) {
  if (path.find('\0') != std::string::npos) {
    throw Error(ErrorKind::kInvalidInput, operation, windows::printable_utf8(path),
                "contains a NUL byte");
  }
  std::wstring wide = to_utf16(path, operation);
  if (!always_full && wide.size() <= kPlainPathLimit) {
    return wide;
  }
  return extended_path(wide, operation, path);
}

// The attributes of what `path` names, following a final link, or nullopt for nothing there
// (a dangling link included). Other failures are left in GetLastError() with 0 returned.
std::optional<DWORD> followed_attributes(const std::wstring& path, DWORD& error) noexcept {
  // FILE_READ_ATTRIBUTES is not checked against other openers' sharing, and backup semantics
  // let a directory be opened at all.
  UniqueHandle handle(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle.valid()) {
    error = ::GetLastError();
    return std::nullopt;
  }
  if (::GetFileType(handle.get()) != FILE_TYPE_DISK) {
    // A device ("NUL", "CON") or a pipe: neither file nor directory.
    error = ERROR_SUCCESS;
    return FILE_ATTRIBUTE_DEVICE;
  }
  BY_HANDLE_FILE_INFORMATION information;
  if (!::GetFileInformationByHandle(handle.get(), &information)) {
    error = ::GetLastError();
    return std::nullopt;
  }
  error = ERROR_SUCCESS;
  return information.dwFileAttributes;
}

bool means_missing(DWORD error) noexcept {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
         error == ERROR_INVALID_DRIVE || error == ERROR_BAD_NETPATH || error == ERROR_BAD_NET_NAME;
}

bool is_directory(const std::wstring& path) noexcept {
  DWORD error = ERROR_SUCCESS;
  const std::optional<DWORD> attributes = followed_attributes(path, error);
  return attributes && (*attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         *attributes != FILE_ATTRIBUTE_DEVICE;
}

// Whether an entry called `path` is listed in its directory. A directory that is being deleted
// (its last handle not yet closed) is still listed, while creating one of its name is refused
// with ERROR_ACCESS_DENIED rather than ERROR_ALREADY_EXISTS.
bool is_listed(const std::wstring& path) noexcept {
  WIN32_FIND_DATAW found;
  const HANDLE search = ::FindFirstFileW(path.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    return false;
  }
  ::FindClose(search);
  return true;
}

// Opens the entry at `path` itself, never what a link or junction there points at.
UniqueHandle open_itself(const std::wstring& path, DWORD access, DWORD share) noexcept {
  return UniqueHandle(::CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                    nullptr));
}

// Marks the open entry for deletion, which happens when its last handle is closed. A read-only
// entry refuses that until the attribute is cleared, which is done only for such an entry.
bool delete_on_close(HANDLE entry, DWORD attributes, DWORD& error) noexcept {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  if (::SetFileInformationByHandle(entry, FileDispositionInfo, &disposition, sizeof disposition)) {
    return true;
  }
  error = ::GetLastError();
  if (error != ERROR_ACCESS_DENIED || (attributes & FILE_ATTRIBUTE_READONLY) == 0) {
    return false;
  }
  FILE_BASIC_INFO basic{};
  // Zero times mean "leave unchanged"; the attributes must not be zero, which means the same.
  basic.FileAttributes = (attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)) != 0
                             ? attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)
                             : FILE_ATTRIBUTE_NORMAL;
  if (!::SetFileInformationByHandle(entry, FileBasicInfo, &basic, sizeof basic)) {
    error = ::GetLastError();
    return false;
  }
  if (!::SetFileInformationByHandle(entry, FileDispositionInfo, &disposition, sizeof disposition)) {
    error = ::GetLastError();
    return false;
  }
  return true;
}

using tree_removal::Step;

// The listing's entries are 8-byte aligned records; this much room takes a few hundred at once.
constexpr std::size_t kListingWords = 8192;

// remove_tree's steps. Paths stay in UTF-16 throughout, always in the "\\?\" form, and each
// entry is opened itself (FILE_FLAG_OPEN_REPARSE_POINT) and deleted through that handle, so
// that a link or junction (any reparse point) is removed as itself, never entered. A directory
// is emptied through a handle that others may not delete or rename meanwhile, and checked
// through that handle, so that one swapped for a link after the listing is still not entered.
struct WindowsRemoval {
  static constexpr file_system_steps::SystemError kOutOfMemory = ERROR_NOT_ENOUGH_MEMORY;
  static constexpr file_system_steps::SystemError kTooManyLinks = ERROR_TOO_MANY_LINKS;
  // Every directory on the way stays open: those handles are what keep others from renaming or
  // deleting it meanwhile, and handles are not scarce.
  static constexpr std::size_t kHeldLevels = static_cast<std::size_t>(-1);

  struct Entry {
    std::wstring path;
    UniqueHandle handle;
    DWORD attributes = 0;
    bool link = false;
    DirectoryIdentity identity;
  };

  struct Listing {
    HANDLE directory = INVALID_HANDLE_VALUE;
    const std::wstring* path = nullptr;
    std::vector<std::uint64_t> records;
    FILE_INFO_BY_HANDLE_CLASS request = FileIdBothDirectoryRestartInfo;
    // The record last returned, or null before the first of a batch.
    const FILE_ID_BOTH_DIR_INFO* current = nullptr;
    DirectoryIdentity identity;

    std::wstring_view name() const noexcept {
      return {current->FileName, current->FileNameLength / sizeof(wchar_t)};
    }
  };

  // Opens `entry.path`, whose directory listing gave `listed` attributes, and looks at it
  // through the handle. A directory being worked in is shared for reading and writing only: no
  // one else can delete or rename it until it is closed. `second_look` is set for the one retry
  // of an entry that turned out to be a directory after all.
  static Step open(Entry& entry, DWORD listed, bool second_look = false) noexcept {
    constexpr DWORD kEntryAccess = DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;
    const bool listed_as_directory =
        (listed & FILE_ATTRIBUTE_DIRECTORY) != 0 && (listed & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    const DWORD share = listed_as_directory
                            ? FILE_SHARE_READ | FILE_SHARE_WRITE
                            : FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    const DWORD access = listed_as_directory ? kEntryAccess | FILE_LIST_DIRECTORY : kEntryAccess;
    entry.handle = open_itself(entry.path, access, share);
    if (!entry.handle.valid()) {
      const DWORD error = ::GetLastError();
      return means_missing(error) ? Step{Step::Outcome::kMissing}
                                  : Step::failed("open file", error);
    }
    BY_HANDLE_FILE_INFORMATION information;
    if (!::GetFileInformationByHandle(entry.handle.get(), &information)) {
      return Step::failed("inspect file", ::GetLastError());
    }
    entry.attributes = information.dwFileAttributes;
    entry.identity.device = information.dwVolumeSerialNumber;
    entry.identity.file =
        (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow;
    // Either view calling it a reparse point is enough to leave it unentered.
    entry.link = ((listed | entry.attributes) & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (!entry.link && (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !listed_as_directory) {
      // A directory now, where the listing showed something else: opened again as one, once.
      static_cast<void>(entry.handle.close());
      if (second_look) {
        return Step::failed("remove directory", ERROR_BUSY);
      }
      return open(entry, entry.attributes, true);
    }
    return {};
  }

  static Step open_top(const std::string& top, Entry& entry) {
    try {
      // Always the "\\?\" form: the names below may make the paths long, whatever the top's
      // length.
      entry.path = system_path(top, "remove directory", true);
    } catch (const Error& error) {
      // A path that cannot be given to the system (a NUL byte, text that is not UTF-8) names
      // nothing that could be removed.
      return Step::failed("remove directory", error.os_code() != 0
                                                  ? static_cast<DWORD>(error.os_code())
                                                  : ERROR_INVALID_NAME);
    }
    // The attributes of the entry itself: for a link or junction, the link's.
    const DWORD listed = ::GetFileAttributesW(entry.path.c_str());
    if (listed == INVALID_FILE_ATTRIBUTES) {
      const DWORD error = ::GetLastError();
      return means_missing(error) ? Step{Step::Outcome::kMissing}
                                  : Step::failed("inspect file", error);
    }
    const Step opened = open(entry, listed);
    // Gone between the two looks: there was something, and it went.
    return opened.outcome == Step::Outcome::kMissing ? Step{Step::Outcome::kRemoved} : opened;
  }

  static Step next(Listing& listing) noexcept {
    for (;;) {
      if (listing.current != nullptr && listing.current->NextEntryOffset != 0) {
        listing.current = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(
            reinterpret_cast<const unsigned char*>(listing.current) +
            listing.current->NextEntryOffset);
      } else {
        if (!::GetFileInformationByHandleEx(
                listing.directory, listing.request, listing.records.data(),
                static_cast<DWORD>(listing.records.size() * sizeof(std::uint64_t)))) {
          const DWORD error = ::GetLastError();
          listing.current = nullptr;
          return error == ERROR_NO_MORE_FILES ? Step{Step::Outcome::kEnd}
                                              : Step::failed("read directory", error);
        }
        listing.request = FileIdBothDirectoryInfo;
        listing.current = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(listing.records.data());
      }
      if (listing.name() != L"." && listing.name() != L"..") {
        return {};
      }
    }
  }

  static std::string entry_name(const Listing& listing) { return to_utf8(listing.name()); }

  static Step open_entry(const Listing& listing, Entry& entry) {
    entry.path = *listing.path + L'\\' + std::wstring(listing.name());
    return open(entry, listing.current->FileAttributes);
  }

  static bool is_directory(const Entry& entry) noexcept {
    return !entry.link && (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  }

  static const DirectoryIdentity& identity(const Entry& entry) noexcept { return entry.identity; }

  static Step open_listing(const Listing* /*parent*/, Entry& entry, Listing& listing) noexcept {
    listing.identity = entry.identity;
    try {
      listing.records.resize(kListingWords);
    } catch (const std::bad_alloc&) {
      return Step::failed("read directory", ERROR_NOT_ENOUGH_MEMORY);
    }
    listing.directory = entry.handle.get();
    listing.path = &entry.path;
    return {};
  }

  static const DirectoryIdentity& listing_identity(const Listing& listing) noexcept {
    return listing.identity;
  }

  // Never asked for: a directory opened by its handle needs no permission of its own to be
  // listed, and read-only attributes are cleared by remove.
  static Step give_owner_back(const Listing* /*parent*/, const Entry& /*entry*/) noexcept {
    return Step::failed("give the owner's permissions back to", ERROR_NOT_SUPPORTED);
  }
  static Step let_owner_remove(const Listing& /*listing*/) noexcept { return {}; }

  // Never asked for either: a volume mounted in a folder is a reparse point there, which the
  // walk removes as itself without entering it; a directory can be on no other volume.
  static Step detach(const Listing* /*parent*/, const std::string& /*name*/) noexcept {
    return Step::failed("detach mount point", ERROR_NOT_SUPPORTED);
  }

  // kHeldLevels holds every level open, so none is opened again.
  static Step open_parent(const Listing& /*child*/, Listing& /*parent*/,
                          const DirectoryIdentity& /*identity*/) noexcept {
    return Step::failed("open directory", ERROR_NOT_SUPPORTED);
  }

  // The handle is the entry's, closed when it is removed.
  static void close(Listing& listing) noexcept {
    listing.directory = INVALID_HANDLE_VALUE;
    listing.current = nullptr;
  }

  static void restart(Listing& listing) noexcept {
    listing.request = FileIdBothDirectoryRestartInfo;
    listing.current = nullptr;
  }

  static Step remove(const Listing* /*parent*/, Entry& entry) noexcept {
    const char* const operation =
        (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? "remove directory" : "remove file";
    DWORD error = ERROR_SUCCESS;
    if (!delete_on_close(entry.handle.get(), entry.attributes, error)) {
      return Step::failed(operation, error);
    }
    if (!entry.handle.close()) {
      return Step::failed(operation, ::GetLastError());
    }
    return {};
  }
};

}  // namespace

namespace tree_removal {

bool remove_tree_noting(const std::string& path, RemovalFailure& failure,
                        const DirectoryIdentity* made) noexcept {
  return Walk<WindowsRemoval>::remove_tree(path, failure, made);
}

}  // namespace tree_removal

std::optional<DirectoryIdentity> directory_identity(const std::string& path) noexcept {
  try {
    const UniqueHandle handle = open_itself(system_path(path, "inspect file"), FILE_READ_ATTRIBUTES,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    BY_HANDLE_FILE_INFORMATION information;
    if (!handle.valid() || !::GetFileInformationByHandle(handle.get(), &information) ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return std::nullopt;
    }
    DirectoryIdentity identity;
    identity.device = information.dwVolumeSerialNumber;
    identity.file = (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow;
    return identity;
  } catch (...) {
    return std::nullopt;
  }
}

namespace file_system_steps {

Error system_error(SystemError code, std::string operation, std::string path) {
  return win32_error(code, std::move(operation), std::move(path));
}

std::string_view without_trailing_separators(std::string_view path) noexcept {
  return platform::without_trailing_separators(path);
}

MadeDirectory make_directory(const std::string& path) {
  const std::wstring wide = system_path(path, "create directory");
  if (::CreateDirectoryW(wide.c_str(), nullptr)) {
    return {MadeDirectory::Outcome::kMade};
  }
  const DWORD error = ::GetLastError();
  // A drive's root answers ERROR_ACCESS_DENIED rather than ERROR_ALREADY_EXISTS.
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_ACCESS_DENIED) {
    return {MadeDirectory::Outcome::kTaken, error};
  }
  if (error == ERROR_PATH_NOT_FOUND) {
    return {MadeDirectory::Outcome::kParentMissing, error};
  }
  return {MadeDirectory::Outcome::kFailed, error};
}

bool is_directory(const std::string& path) noexcept {
  try {
    return platform::is_directory(system_path(path, "inspect file"));
  } catch (...) {
    return false;
  }
}

}  // namespace file_system_steps

// Either access gives the directory what its parent's inheritable entries give. For a home in
// the user's temporary folder (which TempDir makes with Access::kOwnerOnly) that is the user
// alone, with SYSTEM and the administrators, as for the folder itself: no wider than that
// folder, and no narrower ACL is written, which would also have to keep those two.
void create_directory(const std::string& path, Access /*access*/) {
  const std::wstring wide = system_path(path, "create directory");
  if (::CreateDirectoryW(wide.c_str(), nullptr)) {
    return;
  }
  DWORD error = ::GetLastError();
  if (error == ERROR_ACCESS_DENIED && is_listed(wide)) {
    // A directory of that name is being deleted: the name is taken until it is gone.
    error = ERROR_ALREADY_EXISTS;
  }
  throw win32_error(error, "create directory", path);
}

void write_file(const std::string& path, std::string_view bytes) {
  const std::wstring wide = system_path(path, "open file");
  UniqueHandle file(::CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    throw win32_error(::GetLastError(), "open file", path);
  }
  while (!bytes.empty()) {
    // WriteFile takes a 32-bit count.
    const DWORD chunk =
        bytes.size() > (DWORD{1} << 30) ? DWORD{1} << 30 : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!::WriteFile(file.get(), bytes.data(), chunk, &written, nullptr)) {
      throw win32_error(::GetLastError(), "write file", path);
    }
    bytes.remove_prefix(written);
  }
  if (!file.close()) {
    throw win32_error(::GetLastError(), "write file", path);
  }
}

std::string read_file(const std::string& path) {
  const std::wstring wide = system_path(path, "open file");
  UniqueHandle file(::CreateFileW(wide.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file.valid()) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_ACCESS_DENIED && is_directory(wide)) {
      // Windows will not open a directory as a file at all; say why in the words a reader
      // expects.
      throw Error(ErrorKind::kOther, "read file", path, "is a directory", static_cast<int>(error));
    }
    throw win32_error(error, "open file", path);
  }
  std::string content;
  LARGE_INTEGER size;
  if (::GetFileSizeEx(file.get(), &size) && size.QuadPart > 0) {
    content.reserve(static_cast<std::size_t>(size.QuadPart));
  }
  char chunk[65536];
  for (;;) {
    DWORD count = 0;
    if (!::ReadFile(file.get(), chunk, sizeof chunk, &count, nullptr)) {
      throw win32_error(::GetLastError(), "read file", path);
    }
    if (count == 0) {
      return content;
    }
    content.append(chunk, count);
  }
}

std::FILE* open_file_stream(const std::string& path, const char* mode) {
  const std::wstring wide = system_path(path, "open file");
  // The mode is ASCII ("w+b" and the like), so each byte widens as it is.
  std::wstring wide_mode;
  for (const char* at = mode; *at != '\0'; ++at) {
    wide_mode += static_cast<wchar_t>(static_cast<unsigned char>(*at));
  }
  // Cleared, so that a failure the C runtime finds itself leaves no older code for
  // open_file_stream_error.
  _doserrno = 0;
  return ::_wfopen(wide.c_str(), wide_mode.c_str());
}

Error open_file_stream_error(int errno_value, std::string operation, std::string path) {
  const unsigned long code = _doserrno;
  if (code != 0) {
    return win32_error(code, std::move(operation), std::move(path));
  }
  return Error::from_errno(errno_value, std::move(operation), std::move(path));
}

FileKind file_kind(const std::string& path) {
  const std::wstring wide = system_path(path, "inspect file");
  DWORD error = ERROR_SUCCESS;
  const std::optional<DWORD> attributes = followed_attributes(wide, error);
  if (!attributes) {
    if (means_missing(error)) {
      return FileKind::kMissing;
    }
    throw win32_error(error, "inspect file", path);
  }
  if (*attributes == FILE_ATTRIBUTE_DEVICE) {
    return FileKind::kOther;
  }
  return (*attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileKind::kDirectory : FileKind::kRegular;
}

std::string join_path(std::string_view a, std::string_view b) {
  if (a.empty()) {
    return std::string(b);
  }
  if (b.empty()) {
    return std::string(a);
  }
  while (!a.empty() && is_separator(a.back())) {
    a.remove_suffix(1);
  }
  while (!b.empty() && is_separator(b.front())) {
    b.remove_prefix(1);
  }
  std::string joined;
  joined.reserve(a.size() + 1 + b.size());
  joined += a;
  joined += '\\';
  joined += b;
  return joined;
}

std::string parent_path(std::string_view path) {
  path = without_trailing_separators(path);
  const std::size_t root = root_length(path);
  if (path.size() <= root) {
    // A root ("C:\", "\\server\share\") is its own parent, as "/" is on POSIX.
    return std::string(path);
  }
  const std::size_t separator = last_separator(path, root);
  if (separator == std::string_view::npos) {
    // "C:\name" or "C:name": the parent is the root; "name": there is none.
    return std::string(path.substr(0, root));
  }
  return std::string(without_trailing_separators(path.substr(0, separator)));
}

std::string file_name(std::string_view path) {
  path = without_trailing_separators(path);
  const std::size_t root = root_length(path);
  if (path.size() <= root) {
    return std::string(path);
  }
  const std::size_t separator = last_separator(path, root);
  return std::string(separator == std::string_view::npos ? path.substr(root)
                                                         : path.substr(separator + 1));
}

bool is_absolute_path(std::string_view path) noexcept {
  // "\name" and "C:name" depend on the current drive or that drive's current folder.
  return (path.size() >= 3 && is_drive_letter(path[0]) && path[1] == ':' &&
          is_separator(path[2])) ||
         (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1]));
}

std::string_view executable_suffix() noexcept {
  return ".exe";
}

std::string current_directory() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data());
    if (length == 0) {
      throw win32_error(::GetLastError(), "get current directory");
    }
    if (length < buffer.size()) {
      buffer.resize(length);
      return to_utf8(buffer);
    }
    // Too small: `length` is the room needed, terminator included.
    buffer.resize(length);
  }
}

namespace {

// The variable GetTempPathW takes the folder from, as it reads them: the first of TMP, TEMP and
// USERPROFILE that is set; nullptr when none is.
const char* temp_directory_variable() {
  for (const char* name : {"TMP", "TEMP", "USERPROFILE"}) {
    if (get_env(name)) {
      return name;
    }
  }
  return nullptr;
}

// Where GetTempPathW took the folder from, for a message: the variable with its value.
std::string temp_directory_source() {
  if (const char* name = temp_directory_variable()) {
    return std::string(name) + "=" + windows::printable_utf8(get_env(name).value_or(""));
  }
  return "the Windows folder (TMP, TEMP and USERPROFILE are unset)";
}

}  // namespace

std::string temp_directory() {
  // GetTempPath2W (Windows 11, and updates of Windows 10) gives processes running as SYSTEM a
  // folder of their own; older systems, and wine, have only GetTempPathW. Both read TMP, TEMP
  // and USERPROFILE in that order, and return a path ending in a separator.
  using GetTempPathFunction = DWORD(WINAPI*)(DWORD, LPWSTR);
  GetTempPathFunction get_temp_path = ::GetTempPathW;
  if (const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll")) {
    if (const FARPROC found = ::GetProcAddress(kernel, "GetTempPath2W")) {
      get_temp_path = reinterpret_cast<GetTempPathFunction>(reinterpret_cast<void (*)()>(found));
    }
  }
  std::wstring buffer(MAX_PATH + 1, L'\0');
  for (;;) {
    const DWORD length = get_temp_path(static_cast<DWORD>(buffer.size()), buffer.data());
    if (length == 0) {
      const DWORD error = ::GetLastError();
      throw win32_error(error, "get temporary directory from", temp_directory_source());
    }
    if (length < buffer.size()) {
      buffer.resize(length);
      break;
    }
    buffer.resize(length + 1);
  }
  if (!windows::is_valid_utf16(buffer)) {
    // Windows allows a lone surrogate in a name, which UTF-8 cannot hold: converted, the name
    // would come back as another folder, and every home in it would fail as "not found". The
    // home's path is given to the tool in its environment and written in the reports and the
    // rerun line, all of them UTF-8, so no home is made there.
    const char* name = temp_directory_variable();
    throw Error(ErrorKind::kInvalidInput, "get temporary directory from", temp_directory_source(),
                std::string("the folder's name is not valid Unicode (it holds a lone surrogate, "
                            "shown as U+FFFD), which no home's path given to the tool or written "
                            "in a report can hold; set ") +
                    (name != nullptr ? name : "TMP") + " to a folder with a valid name",
                ERROR_NO_UNICODE_TRANSLATION);
  }
  std::string path(without_trailing_separators(to_utf8(buffer)));
  if (!is_absolute_path(path)) {
    return join_path(current_directory(), path);
  }
  return path;
}

std::string current_executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) {
      throw win32_error(::GetLastError(), "get executable path");
    }
    // A path that fills the buffer whole was cut short.
    if (length < buffer.size()) {
      buffer.resize(length);
      return to_utf8(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::uint32_t current_process_id() noexcept {
  return static_cast<std::uint32_t>(::GetCurrentProcessId());
}

}  // namespace platform
