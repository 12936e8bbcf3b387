// Bytes placed flush against an inaccessible page, so that a read one byte past
// them faults in every build, not only under AddressSanitizer.
#ifndef MPARSE_TESTS_GUARDED_BYTES_H
#define MPARSE_TESTS_GUARDED_BYTES_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

// At least n accessible bytes that end where an inaccessible page begins.
class GuardedPages {
  public:
    explicit GuardedPages(std::size_t n)
    {
        const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        const std::size_t data_pages = (n + page - 1) / page + 1;
        size_ = (data_pages + 1) * page;
        void* block =
            mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) {
            return;
        }
        base_ = static_cast<char*>(block);
        char* guard = base_ + data_pages * page;
        if (mprotect(guard, page, PROT_NONE) == 0) {
            end_ = guard;
        }
    }
    ~GuardedPages()
    {
        if (base_ != nullptr) {
            munmap(base_, size_);
        }
    }
    GuardedPages(const GuardedPages&) = delete;
    GuardedPages& operator=(const GuardedPages&) = delete;

    // The first inaccessible byte; null when the pages could not be set up.
    char* end() const { return end_; }

  private:
    char* base_ = nullptr;
    char* end_ = nullptr;
    std::size_t size_ = 0;
};

class GuardedBytes {
  public:
    explicit GuardedBytes(const std::string& bytes) : pages_(bytes.size())
    {
        if (pages_.end() != nullptr) {
            begin_ = pages_.end() - bytes.size();
            std::memcpy(begin_, bytes.data(), bytes.size());
        }
    }

    // Null when the pages could not be set up.
    const char* text() const { return begin_; }
    const std::uint8_t* bytes() const { return reinterpret_cast<const std::uint8_t*>(begin_); }

  private:
    GuardedPages pages_;
    char* begin_ = nullptr;
};

// A writable buffer of n bytes whose last byte is flush against an
// inaccessible page, so that a read or write past its end faults in every
// build; a run of canaries before it shows a write before its start.
class GuardedBuffer {
  public:
    explicit GuardedBuffer(std::size_t n) : pages_(n + kFence)
    {
        if (pages_.end() != nullptr) {
            begin_ = pages_.end() - n;
            std::memset(begin_ - kFence, kFenceByte, kFence + n);
        }
    }

    // Null when the pages could not be set up.
    char* data() const { return begin_; }
    // The canaries before the buffer are untouched.
    bool intact() const
    {
        return begin_ != nullptr &&
               std::all_of(begin_ - kFence, begin_, [](char c) { return c == kFenceByte; });
    }

  private:
    static constexpr std::size_t kFence = 16;
    static constexpr char kFenceByte = static_cast<char>(0xA5);
    GuardedPages pages_;
    char* begin_ = nullptr;
};

#endif  // MPARSE_TESTS_GUARDED_BYTES_H
