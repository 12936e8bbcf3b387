// Bytes placed flush against an inaccessible page, so that a read one byte past
// them faults in every build, not only under AddressSanitizer.
#ifndef MPARSE_TESTS_GUARDED_BYTES_H
#define MPARSE_TESTS_GUARDED_BYTES_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

class GuardedBytes {
  public:
    explicit GuardedBytes(const std::string& bytes)
    {
        const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        data_pages_ = (bytes.size() + page - 1) / page + 1;
        size_ = (data_pages_ + 1) * page;
        void* block =
            mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) {
            return;
        }
        base_ = static_cast<char*>(block);
        char* guard = base_ + data_pages_ * page;
        if (mprotect(guard, page, PROT_NONE) != 0) {
            return;
        }
        begin_ = guard - bytes.size();
        std::memcpy(begin_, bytes.data(), bytes.size());
    }
    ~GuardedBytes()
    {
        if (base_ != nullptr) {
            munmap(base_, size_);
        }
    }
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;

    // Null when the pages could not be set up.
    const char* text() const { return begin_; }
    const std::uint8_t* bytes() const { return reinterpret_cast<const std::uint8_t*>(begin_); }

  private:
    char* base_ = nullptr;
    char* begin_ = nullptr;
    std::size_t size_ = 0;
    std::size_t data_pages_ = 0;
};

#endif  // MPARSE_TESTS_GUARDED_BYTES_H
