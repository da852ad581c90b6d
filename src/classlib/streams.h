// Byte streams of the class library: a memory stream and a file stream over a
// descriptor. A response owns the stream it sends and reads it from the
// current position to the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "classlib/descriptor.h"

namespace tolvexap {

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

class TStream {
 public:
  virtual ~TStream() = default;
  TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;

  // Both return the number of bytes transferred (0 at end or on error).
  virtual std::int64_t Read(void* buffer, std::int64_t count) = 0;
  virtual std::int64_t Write(const void* buffer, std::int64_t count) = 0;
  // Returns the new position, or -1 when the stream cannot seek there.
  virtual std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) = 0;

  std::int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
  void SetPosition(std::int64_t position) { Seek(position, TSeekOrigin::soBeginning); }
  std::int64_t Size();
};

class TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;

  std::int64_t Read(void* buffer, std::int64_t count) override;
  std::int64_t Write(const void* buffer, std::int64_t count) override;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;

  const std::uint8_t* Memory() const { return data_.data(); }
  std::size_t MemorySize() const { return data_.size(); }
  void Clear();

 private:
  static constexpr std::size_t kFirstCapacity = 4096;

  std::vector<std::uint8_t> data_;
  std::size_t position_ = 0;
};

// Mode values of the class library; only reading is used by the system.
inline constexpr std::uint16_t fmOpenRead = 0x0000;
inline constexpr std::uint16_t fmOpenWrite = 0x0001;
inline constexpr std::uint16_t fmOpenReadWrite = 0x0002;
inline constexpr std::uint16_t fmCreate = 0xFF00;

class TFileStream : public TStream {
 public:
  // Raises EFOpenError naming the file and the system's reason, also when
  // the name (or the link it is) leads to anything but a regular file.
  TFileStream(const std::string& file_name, std::uint16_t mode);
  ~TFileStream() override;

  std::int64_t Read(void* buffer, std::int64_t count) override;
  std::int64_t Write(const void* buffer, std::int64_t count) override;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;

  const std::string& FileName() const { return file_name_; }
  int Handle() const { return fd_.Get(); }

 private:
  std::string file_name_;
  UniqueFd fd_;
};

}  // namespace tolvexap
