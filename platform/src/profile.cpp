/*
 * Reads, edits and writes INI-style profile text while keeping each line's content and line ending
 * as found, and watches a folder for changes. Document splits text into lines, finds a section as
 * the range from its header to the next header, then finds a key inside that range, matching names
 * with equalsFolded. read opens the file without a lock. write and edit first follow a symbolic
 * link, then hold an exclusive flock on the target's folder; edit does its whole read-change-write
 * under that one lock and writes only if the text changed. FolderWatch pairs an inotify descriptor
 * with an eventfd so that wake() can end a wait().
 */
#include "platform/profile.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>

#include "platform/files.h"
#include "platform/text.h"

namespace platform::profile {
namespace {

// ---------------------------------------------------------------------------------------------
// Text helpers

bool hasLineBreakOrNul(std::string_view s) {
  // The explicit length 3 is needed: built from the bare literal, the view would stop at the
  // embedded NUL and the check would cover only CR and LF.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos;
}

bool validSectionName(std::string_view s) {
  // A ']' is refused because sectionOf cuts the name at the first ']', so such a name could never
  // be found again.
  return !trim(s).empty() && !hasLineBreakOrNul(s) && s.find(']') == s.npos;
}

bool validKeyName(std::string_view s) {
  const std::string_view t = trim(s);
  // '=' is refused because keyOf splits at the first '='. A leading '[' or ';' is refused because
  // that line would read back as a header or a comment, and the key would vanish.
  return !t.empty() && !hasLineBreakOrNul(s) && s.find('=') == s.npos && t.front() != '[' && t.front() != ';';
}

// "[name]" -> name (trimmed); nullopt for any other line. A header without its ']' names
// the rest of the line, as the classic reader takes it.
std::optional<std::string_view> sectionOf(std::string_view line) {
  // Example: "  [ Main ] ; note" is trimmed to "[ Main ] ; note", loses the '[', is cut at ']' to
  // " Main ", and is trimmed to "Main".
  const std::string_view t = trim(line);
  if (t.empty() || t.front() != '[') return std::nullopt;
  std::string_view name = t.substr(1);
  if (const auto close = name.find(']'); close != name.npos) name = name.substr(0, close);
  return trim(name);
}

struct KeyLine {
  std::string_view key;
  std::string_view value;
};

// Header and comment lines are not keys. The split is at the first '=', so "a = b=c" gives key "a"
// and value "b=c". A line "=x" has an empty key and is rejected.
std::optional<KeyLine> keyOf(std::string_view line) {
  const std::string_view t = trim(line);
  if (t.empty() || t.front() == ';' || t.front() == '[') return std::nullopt;
  const auto eq = t.find('=');
  if (eq == t.npos) return std::nullopt;
  const std::string_view key = trim(t.substr(0, eq));
  if (key.empty()) return std::nullopt;
  return KeyLine{key, trim(t.substr(eq + 1))};
}

// Reads an optional sign and then leading digits up to the first non-digit: "12abc" gives 12, and
// "abc" or "-" gives 0.
int parseInt(std::string_view s) {
  s = trim(s);
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  long long v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') break;
    v = v * 10 + (c - '0');
    // The limit is INT_MAX + 1, so that "-2147483648" negates exactly to INT_MIN; any larger
    // magnitude stops early and is clamped below, and long long cannot overflow in the meantime.
    if (v > static_cast<long long>(INT_MAX) + 1) break;  // saturated below
  }
  if (negative) v = -v;
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// ---------------------------------------------------------------------------------------------
// Files

// The folder holding a file, as a path that can be opened ("." for a bare name).
std::string folderOf(const std::string& path) {
  const std::string folder = directoryOf(path);
  return folder.empty() ? "." : folder;
}

// The file a write must replace: a symbolic link is followed so that the link survives.
std::string resolveTarget(const std::string& path) {
  // Only a link at the path itself is resolved. If realpath fails, for example on a dangling link,
  // the path is used as given. The buffer realpath allocates is released with free.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      std::string out(real);
      std::free(real);
      return out;
    }
  }
  return path;
}

// A file counts as read-only only when no write bit is set for the owner, the group or others.
bool readOnlyMode(const struct stat& st) { return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0; }

// Exclusive lock on a folder, so that read-change-write cycles of several processes on the
// files in it do not interleave. A folder that cannot be opened is not locked: the write
// that follows fails on its own then.
class FolderLock {
 public:
  // The lock lasts as long as the object and ends when fd_ is closed. flock is retried only on
  // EINTR; any other failure leaves the folder unlocked, and the caller goes on anyway.
  explicit FolderLock(const std::string& folder)
      : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (!fd_) return;
    int rc;
    do rc = ::flock(fd_.get(), LOCK_EX);
    while (rc != 0 && errno == EINTR);
  }

 private:
  UniqueFd fd_;
};

// A missing file reads as an empty Document, so edit can create it. An ENODEV refusal is reported
// as EINVAL, the same errno as the non-regular case below.
std::optional<Document> readUnlocked(const std::string& path) {
  // Never blocks: a FIFO or device in the file's place is refused, not waited on.
  UniqueFd fd = openStoredFile(path);
  if (!fd) {
    if (errno == ENOENT) return Document{};
    if (errno == ENODEV) errno = EINVAL;
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return std::nullopt;
  }
  // The size is checked here from fstat, and again while reading, because the file may grow in
  // between.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) {
    errno = EFBIG;
    return std::nullopt;
  }
  // Example: for st_size 10 the buffer is 11. If an 11th byte arrives, the file grew, and the
  // buffer doubles to 22, never past kMaxFileBytes + 1. Filling a buffer of that capped size
  // therefore means the file is over the limit.
  std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');  // one more byte notices growth
  std::size_t have = 0;
  for (;;) {
    if (have == text.size()) {
      if (text.size() > kMaxFileBytes) {
        errno = EFBIG;
        return std::nullopt;
      }
      text.resize(std::min(text.size() * 2, kMaxFileBytes + 1));
    }
    const ssize_t n = ::read(fd.get(), text.data() + have, text.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  // A file that shrank during the read yields what was actually read.
  text.resize(have);
  return Document(text);
}

bool writeUnlocked(const std::string& target, const Document& doc) {
  const std::string text = doc.text();
  if (text.size() > kMaxFileBytes) {
    errno = EFBIG;
    return false;
  }
  struct stat old {};
  // A missing target is allowed, so writing creates the file. The checks below apply only to a
  // file already there.
  const bool exists = ::stat(target.c_str(), &old) == 0;
  if (exists) {
    if (!S_ISREG(old.st_mode)) {
      errno = S_ISDIR(old.st_mode) ? EISDIR : EINVAL;
      return false;
    }
    // rename() would replace a read-only file whose folder is writable; the classic
    // functions refuse to write it, and so does this.
    if (readOnlyMode(old) || ::access(target.c_str(), W_OK) != 0) {
      errno = EACCES;
      return false;
    }
  }
  return replaceFileContents(target, text);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Document

Document::Document(std::string_view text) {
  // Splits at '\n' and records per line whether '\r\n' or '\n' ended it. The last line without a
  // break gets an empty eol, so text() gives back the input byte for byte. Example: "a\r\nb"
  // becomes {"a","\r\n"} and {"b",""}. Empty text gives no lines, and a '\r' not directly before
  // '\n' stays in the content.
  while (!text.empty()) {
    const auto nl = text.find('\n');
    Line line;
    if (nl == text.npos) {
      line.content = std::string(text);
      text = {};
    } else {
      std::string_view content = text.substr(0, nl);
      if (!content.empty() && content.back() == '\r') {
        content.remove_suffix(1);
        line.eol = "\r\n";
      } else {
        line.eol = "\n";
      }
      line.content = std::string(content);
      text.remove_prefix(nl + 1);
    }
    lines_.push_back(std::move(line));
  }
}

std::string Document::text() const {
  std::string out;
  for (const Line& l : lines_) {
    out += l.content;
    out += l.eol;
  }
  return out;
}

namespace {
// A byte-order mark in front of the first line is kept but does not belong to its text.
std::string_view withoutBom(std::string_view s, std::size_t index) {
  if (index == 0 && s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
  return s;
}
}  // namespace

// The first header whose name folds equal wins, so get and set never reach a later duplicate
// section. Example: for lines "[a]","x=1","[b]", findSection("a") gives {0,2}.
std::optional<Document::Range> Document::findSection(std::string_view section) const {
  const std::string_view wanted = trim(section);
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    const auto name = sectionOf(withoutBom(lines_[i].content, i));
    if (!name || !equalsFolded(*name, wanted)) continue;
    std::size_t end = i + 1;
    while (end < lines_.size() && !sectionOf(lines_[end].content)) ++end;
    return Range{i, end};
  }
  return std::nullopt;
}

std::optional<std::size_t> Document::findKey(const Range& range, std::string_view key) const {
  const std::string_view wanted = trim(key);
  // Only the lines after the header are searched, and the first matching key wins.
  for (std::size_t i = range.header + 1; i < range.end; ++i) {
    const auto k = keyOf(lines_[i].content);
    if (k && equalsFolded(k->key, wanted)) return i;
  }
  return std::nullopt;
}

// New lines copy the first line ending the file uses, so appended text matches it; with no line
// ending anywhere it is "\n".
std::string Document::newLineEnd() const {
  for (const Line& l : lines_)
    if (!l.eol.empty()) return l.eol;
  return "\n";
}

std::optional<std::string> Document::get(std::string_view section, std::string_view key) const {
  const auto range = findSection(section);
  if (!range) return std::nullopt;
  const auto at = findKey(*range, key);
  if (!at) return std::nullopt;
  return std::string(keyOf(lines_[*at].content)->value);
}

std::string Document::getString(std::string_view section, std::string_view key, std::string_view def) const {
  auto v = get(section, key);
  return v ? std::move(*v) : std::string(def);
}

int Document::getInt(std::string_view section, std::string_view key, int def) const {
  const auto v = get(section, key);
  // An empty value gives the default, but a non-numeric value such as "abc" gives 0 through
  // parseInt.
  if (!v || v->empty()) return def;
  return parseInt(*v);
}

bool Document::hasSection(std::string_view section) const { return findSection(section).has_value(); }

std::vector<std::string> Document::sectionNames() const {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    const auto name = sectionOf(withoutBom(lines_[i].content, i));
    if (!name) continue;
    bool seen = false;
    // Names that fold equal are listed once, in the spelling and order in which they first appear.
    for (const auto& n : names) seen = seen || equalsFolded(n, *name);
    if (!seen) names.emplace_back(*name);
  }
  return names;
}

std::vector<std::string> Document::keyNames(std::string_view section) const {
  std::vector<std::string> names;
  const auto range = findSection(section);
  if (!range) return names;
  for (std::size_t i = range->header + 1; i < range->end; ++i) {
    const auto k = keyOf(lines_[i].content);
    if (!k) continue;
    bool seen = false;
    for (const auto& n : names) seen = seen || equalsFolded(n, k->key);
    if (!seen) names.emplace_back(k->key);
  }
  return names;
}

// A missing section is appended at the end with its key. An existing key is rewritten as key=value
// with the spaces around '=' dropped. Any other key is inserted after the section's last non-blank
// line, so blank lines before the next header stay there. Example: for "[a]","x=1","","[b]",
// set("a","y","2") inserts at index 2.
bool Document::set(std::string_view section, std::string_view key, std::string_view value) {
  if (!validSectionName(section) || !validKeyName(key) || hasLineBreakOrNul(value)) {
    errno = EINVAL;
    return false;
  }
  const std::string eol = newLineEnd();
  const auto range = findSection(section);
  if (!range) {
    if (!lines_.empty()) {
      // The old last line may have had no line ending; without one, the new header would join it.
      // A blank line is added only when the last line is not blank already.
      if (lines_.back().eol.empty()) lines_.back().eol = eol;
      if (!trim(lines_.back().content).empty()) lines_.push_back(Line{"", eol});
    }
    std::string header(1, '[');
    header.append(trim(section)).push_back(']');
    lines_.push_back(Line{std::move(header), eol});
    lines_.push_back(Line{std::string(trim(key)) + "=" + std::string(value), eol});
    return true;
  }
  if (const auto at = findKey(*range, key)) {
    // The key keeps the spelling the file gave it.
    lines_[*at].content = std::string(keyOf(lines_[*at].content)->key) + "=" + std::string(value);
    return true;
  }
  std::size_t after = range->header;
  for (std::size_t i = range->header + 1; i < range->end; ++i)
    if (!trim(lines_[i].content).empty()) after = i;
  // The line before the insertion can be the file's last, without an ending.
  if (lines_[after].eol.empty()) lines_[after].eol = eol;
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(after + 1),
                Line{std::string(trim(key)) + "=" + std::string(value), eol});
  return true;
}

bool Document::removeKey(std::string_view section, std::string_view key) {
  const auto range = findSection(section);
  if (!range) return false;
  const auto at = findKey(*range, key);
  if (!at) return false;
  // Only the first matching key goes; duplicates of it further down remain.
  lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(*at));
  return true;
}

bool Document::removeSection(std::string_view section) {
  const auto range = findSection(section);
  if (!range) return false;
  // The header and every line up to the next header go, including blank lines and comments, but
  // only for the first matching section.
  lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(range->header),
               lines_.begin() + static_cast<std::ptrdiff_t>(range->end));
  return true;
}

bool Document::copySection(const Document& from, std::string_view fromSection, std::string_view to) {
  if (!validSectionName(to)) {
    errno = EINVAL;
    return false;
  }
  if (findSection(to)) {
    errno = EEXIST;
    return false;
  }
  const auto range = from.findSection(fromSection);
  if (!range) {
    errno = ENOENT;
    return false;
  }
  const std::string eol = newLineEnd();
  // The lines are copied before lines_ changes, so copying a section within the same Document
  // works too. The source header is not copied; a new one with the name to is written.
  std::vector<Line> copied(from.lines_.begin() + static_cast<std::ptrdiff_t>(range->header + 1),
                           from.lines_.begin() + static_cast<std::ptrdiff_t>(range->end));
  if (!lines_.empty()) {
    if (lines_.back().eol.empty()) lines_.back().eol = eol;
    if (!trim(lines_.back().content).empty()) lines_.push_back(Line{"", eol});
  }
  std::string header(1, '[');
  header.append(trim(to)).push_back(']');
  lines_.push_back(Line{std::move(header), eol});
  for (Line& line : copied) lines_.push_back(std::move(line));
  // The source's last line may have ended its file; here more may follow.
  if (lines_.back().eol.empty()) lines_.back().eol = eol;
  return true;
}

bool Document::renameSection(std::string_view from, std::string_view to) {
  if (!validSectionName(to)) {
    errno = EINVAL;
    return false;
  }
  const auto range = findSection(from);
  if (!range) return false;
  // A target that resolves to the same header is allowed, so only the case of a name can change.
  if (const auto other = findSection(to); other && other->header != range->header) {
    errno = EEXIST;
    return false;
  }
  Line& header = lines_[range->header];
  const std::string_view bom = header.content.starts_with("\xEF\xBB\xBF") ? "\xEF\xBB\xBF" : "";
  // The whole header line is rebuilt, so any text after its ']' is dropped; a leading byte-order
  // mark is kept.
  header.content = std::string(bom) + "[" + std::string(trim(to)) + "]";
  return true;
}

// ---------------------------------------------------------------------------------------------
// Files

std::optional<Document> read(const std::string& path) { return readUnlocked(path); }

bool write(const std::string& path, const Document& doc) {
  const std::string target = resolveTarget(path);
  // The folder of the resolved target is locked, which for a link is the folder of the file it
  // points to.
  FolderLock lock(folderOf(target));
  return writeUnlocked(target, doc);
}

bool edit(const std::string& path, const std::function<bool(Document&)>& change) {
  const std::string target = resolveTarget(path);
  FolderLock lock(folderOf(target));
  auto doc = readUnlocked(target);
  if (!doc) return false;
  const std::string before = doc->text();
  // errno is cleared before change, so a change that returns false without setting errno leaves 0.
  errno = 0;
  if (!change(*doc)) return false;
  // An unchanged text is not written and still counts as success.
  if (doc->text() == before) return true;
  return writeUnlocked(target, *doc);
}

std::string getString(const std::string& path, std::string_view section, std::string_view key,
                      std::string_view def) {
  const auto doc = read(path);
  // A file that cannot be read gives the default, exactly as a missing key does.
  return doc ? doc->getString(section, key, def) : std::string(def);
}

int getInt(const std::string& path, std::string_view section, std::string_view key, int def) {
  const auto doc = read(path);
  return doc ? doc->getInt(section, key, def) : def;
}

std::vector<std::string> sectionNames(const std::string& path) {
  const auto doc = read(path);
  return doc ? doc->sectionNames() : std::vector<std::string>{};
}

std::vector<std::string> keyNames(const std::string& path, std::string_view section) {
  const auto doc = read(path);
  return doc ? doc->keyNames(section) : std::vector<std::string>{};
}

bool writeString(const std::string& path, std::string_view section, std::string_view key,
                 std::string_view value) {
  // Invalid names or values make set fail with EINVAL, and then nothing is written.
  return edit(path, [&](Document& d) { return d.set(section, key, value); });
}

bool deleteKey(const std::string& path, std::string_view section, std::string_view key) {
  return edit(path, [&](Document& d) {
    (void)d.removeKey(section, key);  // removing what is not there succeeds
    return true;
  });
}

bool deleteSection(const std::string& path, std::string_view section) {
  return edit(path, [&](Document& d) {
    (void)d.removeSection(section);  // removing what is not there succeeds
    return true;
  });
}

bool isReadOnly(const std::string& path) {
  struct stat st {};
  // A path that cannot be stat'ed is not read-only here.
  return ::stat(path.c_str(), &st) == 0 && readOnlyMode(st);
}

std::optional<FileStamp> fileStamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileStamp s;
  // Example: tv_sec 2 and tv_nsec 5 give 2000000005. Size, inode and device are stored as well, so
  // a file replaced by another one differs in its stamp.
  s.modifiedNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.inode = static_cast<std::uint64_t>(st.st_ino);
  s.device = static_cast<std::uint64_t>(st.st_dev);
  return s;
}

// ---------------------------------------------------------------------------------------------
// FolderWatch

FolderWatch::~FolderWatch() { close(); }

// Any earlier watch is closed first. If a step fails, the locals close what was opened and the
// object stays closed. IN_ONLYDIR makes the watch fail for a path that is not a folder.
bool FolderWatch::open(const std::string& folder) {
  close();
  UniqueFd notify(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!notify) return false;
  constexpr std::uint32_t kMask = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_CREATE | IN_DELETE |
                                  IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;
  if (::inotify_add_watch(notify.get(), folder.c_str(), kMask) < 0) return false;
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return false;
  notify_ = notify.release();
  wakeFd_ = wake.release();
  return true;
}

void FolderWatch::close() {
  if (notify_ >= 0) ::close(notify_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  notify_ = wakeFd_ = -1;
}

FolderWatch::Wake FolderWatch::wait(std::optional<std::chrono::milliseconds> timeout) {
  if (!isOpen()) {
    errno = EBADF;
    return Wake::failed;
  }
  // The eventfd comes first, so a pending wake() wins over file events that are ready at the same
  // time.
  pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {notify_, POLLIN, 0}};
  // The deadline is fixed once, so each retry after EINTR polls only for the time that is left.
  // With no timeout, the limit stays -1 and poll waits without end.
  const auto until = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds(0));
  for (;;) {
    int limit = -1;
    if (timeout) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      limit = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
    }
    const int n = ::poll(fds, 2, limit);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Wake::failed;
    if (n == 0) return Wake::timedOut;
    if (fds[0].revents & POLLIN) {
      std::uint64_t count = 0;
      // Reading resets the eventfd counter, so several wake() calls before one wait() give a
      // single woken.
      [[maybe_unused]] const ssize_t r = ::read(wakeFd_, &count, sizeof count);
      return Wake::woken;
    }
    if (fds[1].revents & POLLIN) {
      alignas(inotify_event) char buffer[4096];
      bool any = false;
      bool onlyWrites = true;
      for (;;) {
        // The descriptor is non-blocking, so this loop empties every queued event and ends at
        // EAGAIN.
        const ssize_t r = ::read(notify_, buffer, sizeof buffer);
        if (r > 0) {
          any = true;
          for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= r;) {
            inotify_event event;
            std::memcpy(&event, buffer + at, sizeof event);
            // Each record is sizeof(inotify_event) plus its name length long. Any bit beyond
            // IN_MODIFY and IN_ISDIR, for example IN_CLOSE_WRITE, turns the result into changed;
            // only plain modifications give writing.
            if ((event.mask & ~static_cast<std::uint32_t>(IN_MODIFY | IN_ISDIR)) != 0) onlyWrites = false;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
          }
          continue;
        }
        if (r < 0 && errno == EINTR) continue;
        break;  // EAGAIN: drained
      }
      if (any) return onlyWrites ? Wake::writing : Wake::changed;
      continue;
    }
    // POLLERR or POLLNVAL on either descriptor ends the wait as failed; any other readiness
    // without POLLIN polls again.
    if ((fds[0].revents | fds[1].revents) & (POLLERR | POLLNVAL)) {
      errno = EBADF;
      return Wake::failed;
    }
  }
}

void FolderWatch::wake() {
  if (wakeFd_ < 0) return;
  const std::uint64_t one = 1;
  // Adding 1 to the counter makes the eventfd readable, so a pending or the next wait() returns
  // woken.
  [[maybe_unused]] const ssize_t r = ::write(wakeFd_, &one, sizeof one);
}

}  // namespace platform::profile
