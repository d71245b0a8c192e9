// Key material must be gone from memory once its buffer is released. The global allocator is
// replaced in this test binary so that a freed block can be looked at just before it returns to
// the heap; the replacement only forwards to malloc/free unless a test arms it.
#include "core/crypto.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace {

// What the armed allocator looks for, and what it saw of the watched block.
struct Watch {
  const void* block = nullptr;
  const std::uint8_t* marker = nullptr;
  std::size_t marker_size = 0;
  bool freed = false;
  bool held_marker = false;
};
thread_local Watch* armed = nullptr;

void inspect(void* p, std::size_t size) {
  Watch* watch = armed;
  if (watch == nullptr || p != watch->block) return;
  armed = nullptr;  // nothing below may allocate, but stay safe if it does
  const auto* bytes = static_cast<const std::uint8_t*>(p);
  watch->freed = true;
  watch->held_marker = std::search(bytes, bytes + size, watch->marker, watch->marker + watch->marker_size) !=
                       bytes + size;
}

void* allocate(std::size_t size) {
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept {
  if (p != nullptr) inspect(p, malloc_usable_size(p));
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t size) noexcept {
  if (p != nullptr) inspect(p, size);
  std::free(p);
}
void operator delete[](void* p, std::size_t size) noexcept { operator delete(p, size); }

namespace zelto::core {
namespace {

TEST(SecretBytes, ReleasedBlockNoLongerHoldsTheKey) {
  static const std::uint8_t kMarker[] = "key material 5e1d7c0a93b2f468";
  for (std::size_t size : {sizeof kMarker, std::size_t{32}, std::size_t{4096}}) {
    SCOPED_TRACE(size);
    Watch watch;
    watch.marker = kMarker;
    watch.marker_size = std::min(size, sizeof kMarker);
    {
      auto secret = std::make_unique<SecretBytes>(size);
      std::memcpy(secret->data(), kMarker, watch.marker_size);
      watch.block = secret->data();
      armed = &watch;
    }
    armed = nullptr;
    // The block was the one released (the check saw it), and it was wiped first.
    EXPECT_TRUE(watch.freed);
    EXPECT_FALSE(watch.held_marker);
  }
}

}  // namespace
}  // namespace zelto::core
