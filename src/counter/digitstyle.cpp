// Digit styles: the name rule, the style file's decoding, the table of
// loaded styles with its change check, and the composition of nine cells.
#include "counter/digitstyle.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "classlib/descriptor.h"
#include "classlib/hostlog.h"
#include "classlib/streams.h"
#include "classlib/text.h"
#include "counter/counterfile.h"
#include "counter/datadir.h"
#include "web/webrequest.h"

#ifndef TOLVEXAP_SHARED_STYLES_DIR
#error "TOLVEXAP_SHARED_STYLES_DIR must name the directory the packages put their styles in"
#endif

namespace tolvexap {
namespace {

constexpr int kCells = static_cast<int>(kCounterTextLength);
constexpr std::size_t kPngSignatureSize = 8;
// Bounds what a flood of invented names can make the table and the
// memory of bad names hold.
constexpr std::size_t kMaxRememberedStyles = 256;
constexpr std::size_t kMaxRememberedBadNames = 256;
constexpr std::size_t kMaxNameShown = 64;

constexpr bool IsStyleNameChar(char c) {
  return (c >= 'a' && c <= 'z') || IsDigit(c) || c == '_' || c == '-';
}

// libpng's simplified reader, freed on every path.
class PngReadImage {
 public:
  PngReadImage() {
    image.version = PNG_IMAGE_VERSION;
  }
  ~PngReadImage() { png_image_free(&image); }
  PngReadImage(const PngReadImage&) = delete;
  PngReadImage& operator=(const PngReadImage&) = delete;

  png_image image{};
};

// A name as the log may show it: printable ASCII, other bytes as \xNN,
// cut short.
std::string Shown(std::string_view text) {
  std::string shown;
  for (const char c : text.substr(0, kMaxNameShown)) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      shown += c;
    } else {
      shown += "\\x";
      AppendHexByte(shown, static_cast<unsigned char>(c));
    }
  }
  if (text.size() > kMaxNameShown) shown += "...";
  return shown;
}

// What lstat or fstat said of a style file; equal identities mean the file
// loaded last is still the one in place.
struct FileIdentity {
  int error = 0;  // of lstat; 0 when the fields are filled
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  mode_t mode = 0;
  timespec modified{};
  timespec changed{};

  static FileIdentity Of(const struct stat& info) {
    return {0, info.st_dev, info.st_ino, info.st_size, info.st_mode, info.st_mtim, info.st_ctim};
  }
  friend bool operator==(const FileIdentity& a, const FileIdentity& b) {
    return a.error == b.error && a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.mode == b.mode && a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec &&
           a.changed.tv_sec == b.changed.tv_sec && a.changed.tv_nsec == b.changed.tv_nsec;
  }
};

FileIdentity Lstat(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return {.error = errno};
  return FileIdentity::Of(info);
}

// Set before the first request, read by every hit. Never destroyed: a host
// thread may still draw while the process exits.
std::string& SharedDirectory() {
  static std::string* directory = new std::string(TOLVEXAP_SHARED_STYLES_DIR);
  return *directory;
}

// The file a name stands for: in the data directory, else in the shared
// directory when the data directory has none.
struct StyleFile {
  std::string path;
  FileIdentity identity;
};

StyleFile LocateStyle(std::string_view name) {
  std::string file_name(name);
  file_name += kStyleFileSuffix;
  StyleFile own{JoinPath(JoinPath(DataDirectory(), kStylesDirectoryName), file_name), {}};
  own.identity = Lstat(own.path);
  const std::string& shared_directory = SharedDirectory();
  if (own.identity.error != ENOENT || shared_directory.empty()) return own;
  StyleFile shared{JoinPath(shared_directory, file_name), {}};
  shared.identity = Lstat(shared.path);
  return shared.identity.error == ENOENT ? own : shared;
}

// Reads and decodes one style file; identity becomes what fstat found of
// the file read, so a change after the lstat is seen on the next hit.
TStyleDecoding LoadStyleFile(const std::string& path, FileIdentity& identity) {
  // Not through a link, and never waiting on a FIFO.
  const ReadableFile file = OpenForReading(path, O_NOFOLLOW);
  if (!file.fd) {
    if (file.error == ELOOP) return {nullptr, "is a symbolic link"};
    if (file.error == ENOENT) return {nullptr, "does not exist"};
    return {nullptr, WithErrno("cannot be opened", file.error)};
  }
  if (file.error != 0) return {nullptr, WithErrno("cannot be examined", file.error)};
  identity = FileIdentity::Of(file.info);
  if (S_ISFIFO(file.info.st_mode)) return {nullptr, "is a FIFO, not a regular file"};
  if (!file.Regular()) return {nullptr, "is not a regular file"};
  if (static_cast<std::uint64_t>(file.info.st_size) > kMaxStyleFileSize) {
    return {nullptr, "is " + std::to_string(file.info.st_size) + " bytes, over the " +
                         std::to_string(kMaxStyleFileSize) + " a style may have"};
  }
  // One byte more than allowed tells a file that grew since fstat.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(file.info.st_size) + 1);
  const IoResult read = ReadFully(file.fd.Get(), bytes.data(), bytes.size());
  if (read.error != 0) return {nullptr, WithErrno("cannot be read", read.error)};
  if (read.done > kMaxStyleFileSize) return {nullptr, "grew past " + std::to_string(kMaxStyleFileSize) + " bytes"};
  bytes.resize(read.done);
  return DecodeStylePng(bytes);
}

// One remembered style file: what was loaded from which file, and the
// built-in strip (null glyphs) when it was refused.
struct StyleEntry {
  StyleFile file;
  std::shared_ptr<const TDigitStyle> style;
};

class StyleTable {
 public:
  std::shared_ptr<const TDigitStyle> Find(std::string_view name) {
    StyleFile file = LocateStyle(name);
    const std::string key(name);
    {
      std::lock_guard<std::mutex> hold(mutex_);
      const auto at = entries_.find(key);
      if (at != entries_.end() && at->second.file.path == file.path && at->second.file.identity == file.identity) {
        return at->second.style;
      }
    }
    // Loaded outside the lock: a slow disk holds up only this style's hits.
    const TStyleDecoding loaded = LoadStyleFile(file.path, file.identity);
    const std::shared_ptr<const TDigitStyle> style = loaded.glyphs ? MakeDigitStyle(loaded.glyphs) : nullptr;

    std::lock_guard<std::mutex> hold(mutex_);
    const auto at = entries_.find(key);
    // Another thread may have loaded the same file meanwhile: said once.
    const bool already_said = at != entries_.end() && at->second.file.path == file.path &&
                              at->second.file.identity == file.identity;
    if (loaded.glyphs == nullptr && !already_said) {
      ReportError("style " + key + ": " + file.path + " " + loaded.refusal + "; the built-in digits are drawn");
    }
    if (at == entries_.end()) MakeRoom();
    entries_[key] = StyleEntry{std::move(file), style};
    return style;
  }

  void ReportBadName(std::string_view name) {
    const std::string shown = Shown(name);
    std::lock_guard<std::mutex> hold(mutex_);
    if (bad_names_.size() >= kMaxRememberedBadNames) bad_names_.clear();
    if (!bad_names_.insert(std::string(name.substr(0, kMaxNameShown + 1))).second) return;
    ReportError("style \"" + shown + "\": not a style name (1 to " + std::to_string(kMaxStyleNameLength) +
                " of a-z 0-9 _ -); the built-in digits are drawn");
  }

 private:
  // REQUIRES: mutex_ is held. Refused names go first; loaded styles only
  // when nothing else is left.
  void MakeRoom() {
    if (entries_.size() < kMaxRememberedStyles) return;
    std::erase_if(entries_, [](const auto& entry) { return entry.second.style == nullptr; });
    if (entries_.size() >= kMaxRememberedStyles) entries_.clear();
  }

  std::mutex mutex_;
  std::map<std::string, StyleEntry> entries_;
  std::set<std::string> bad_names_;
};

// Never destroyed: a host thread may still draw while the process exits.
StyleTable& Styles() {
  static StyleTable* table = new StyleTable;
  return *table;
}

}  // namespace

bool IsStyleName(std::string_view name) {
  if (name.empty() || name.size() > kMaxStyleNameLength) return false;
  for (const char c : name) {
    if (!IsStyleNameChar(c)) return false;
  }
  return true;
}

std::optional<std::string_view> RequestedStyleName(const TWebRequest& request) {
  const TStrings& fields = request.QueryFields();
  for (std::size_t i = 1; i < fields.size(); ++i) {
    const std::string_view field = fields[i];
    if (field.starts_with(kStyleField)) return field.substr(kStyleField.size());
  }
  return std::nullopt;
}

std::string SharedStylesDirectory() { return SharedDirectory(); }

void SetSharedStylesDirectory(std::string directory) { SharedDirectory() = std::move(directory); }

TStyleDecoding DecodeStylePng(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kPngSignatureSize || png_sig_cmp(bytes.data(), 0, kPngSignatureSize) != 0) {
    return {nullptr, "is not a PNG"};
  }
  // libpng sizes a chunk's buffer from its length field before it reads the
  // chunk: a chunk that says it is longer than what is left of the file
  // would cost an allocation of that size (up to 2 GiB) for nothing.
  for (std::size_t at = kPngSignatureSize; at < bytes.size();) {
    constexpr std::size_t kChunkFrame = 12;  // length, type, CRC
    if (bytes.size() - at < kChunkFrame) return {nullptr, "is a PNG cut short"};
    const std::uint32_t length = (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
                                 (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
    if (length > bytes.size() - at - kChunkFrame) return {nullptr, "is a PNG cut short, or has a damaged chunk length"};
    if (std::memcmp(bytes.data() + at + 4, "IEND", 4) == 0) break;
    at += kChunkFrame + length;
  }
  // The simplified API keeps libpng's longjmp inside libpng.
  PngReadImage reader;
  png_image& image = reader.image;
  if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) {
    return {nullptr, std::string("is not a readable PNG: ") + image.message};
  }
  // The header alone decides the size, so a small file cannot ask for a
  // huge buffer.
  if (image.width == 0 || image.height == 0 || image.width > kMaxStyleWidth || image.height > kMaxStyleHeight) {
    return {nullptr, "is " + std::to_string(image.width) + " x " + std::to_string(image.height) +
                         " pixels, over the " + std::to_string(kMaxStyleWidth) + " x " +
                         std::to_string(kMaxStyleHeight) + " a style may have"};
  }
  if (image.width % kStyleGlyphs != 0) {
    return {nullptr, "is " + std::to_string(image.width) + " pixels wide, not ten glyphs of one width"};
  }
  image.format = PNG_FORMAT_RGBA;
  auto glyphs = std::make_shared<TRgbaImage>();
  glyphs->width = static_cast<int>(image.width);
  glyphs->height = static_cast<int>(image.height);
  glyphs->rgba.resize(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, glyphs->rgba.data(), 0, nullptr) == 0) {
    return {nullptr, std::string("cannot be decoded: ") + image.message};
  }
  return {std::move(glyphs), ""};
}

std::shared_ptr<const TDigitStyle> MakeDigitStyle(std::shared_ptr<const TRgbaImage> glyphs) {
  auto style = std::make_shared<TDigitStyle>();
  for (int glyph = 0; glyph < kStyleGlyphs; ++glyph) {
    style->svg_glyphs[static_cast<std::size_t>(glyph)] = SvgGlyphDefinition(*glyphs, glyph);
  }
  style->glyphs = std::move(glyphs);
  return style;
}

std::shared_ptr<const TDigitStyle> FindStyle(std::string_view name) { return Styles().Find(name); }

TRgbaImage ComposeStyled(const TRgbaImage& glyphs, const std::string& text) {
  const int cell_width = glyphs.width / kStyleGlyphs;
  const std::size_t cell_bytes = static_cast<std::size_t>(cell_width) * 4;
  TRgbaImage out;
  out.width = kCells * cell_width;
  out.height = glyphs.height;
  out.rgba.resize(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height) * 4);
  for (int i = 0; i < kCells; ++i) {
    const std::size_t position = static_cast<std::size_t>(i);
    const char c = position < text.size() ? text[position] : '0';
    const int glyph = IsDigit(c) ? c - '0' : 0;
    for (int y = 0; y < out.height; ++y) {
      std::memcpy(out.rgba.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(out.width) +
                                     static_cast<std::size_t>(i * cell_width)) * 4,
                  glyphs.Pixel(glyph * cell_width, y), cell_bytes);
    }
  }
  return out;
}

bool SaveInRequestedStyle(const TWebRequest& request, const std::string& text, TStyledFormat format,
                          TStream& stream) {
  const std::optional<std::string_view> name = RequestedStyleName(request);
  if (!name) return false;
  if (!IsStyleName(*name)) {
    Styles().ReportBadName(*name);
    return false;
  }
  const std::shared_ptr<const TDigitStyle> style = FindStyle(*name);
  if (style == nullptr) return false;

  // Encoded aside first, so a failure leaves the stream for the built-in.
  TMemoryStream encoded;
  int result = -1;
  if (format == TStyledFormat::kSvg) {
    result = SaveStyledSvg(*style, text, encoded);
  } else {
    const TRgbaImage image = ComposeStyled(*style->glyphs, text);
    result = format == TStyledFormat::kPng ? SaveStyledPng(image, encoded) : SaveStyledBmp(image, encoded);
  }
  if (result != 0) {
    ReportError("style " + std::string(*name) + ": the answer could not be encoded; the built-in digits are drawn");
    return false;
  }
  stream.Write(encoded.Memory(), static_cast<std::int64_t>(encoded.MemorySize()));
  return true;
}

}  // namespace tolvexap
