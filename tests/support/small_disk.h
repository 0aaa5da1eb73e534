// A small file system for tests of a disk that fills up: a tmpfs of a
// given size mounted on a fresh directory (the tests run as root; where
// mounting is not allowed, mounted() is false and the test skips).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "lib/core/os.h"
#include "tests/support/support.h"

namespace lumbra::test {

// A tmpfs of `size` bytes mounted on a fresh directory, unmounted at the end.
class SmallDisk {
 public:
  explicit SmallDisk(int64_t size) {
    auto r = runProcess({"/bin/mount", "-t", "tmpfs", "-o", "size=" + std::to_string(size), "tmpfs", dir_.path()}, {});
    mounted_ = r.exitCode == 0;
    why_ = r.err;
  }
  ~SmallDisk() {
    if (mounted_) (void)runProcess({"/bin/umount", "-l", dir_.path()}, {});
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  // The data directory to serve over (made by the caller).
  std::string path() const { return dir_.path() + "/data"; }
  std::string filler() const { return dir_.path() + "/filler"; }

  int64_t available() const { return os::availableSpace(dir_.path()); }

  // Grows the filler until at most `leave` bytes stay free (0: until the
  // file system refuses a write).
  void fillLeaving(int64_t leave) {
    FILE* f = std::fopen(filler().c_str(), "ab");
    ASSERT_NE(f, nullptr);
    const std::string block(64 * 1024, 'f');
    while (available() > leave) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(block.size()),
                                                                available() - leave));
      if (std::fwrite(block.data(), 1, want, f) != want || std::fflush(f) != 0) break;
    }
    std::fclose(f);
  }
  void freeFiller() { std::filesystem::remove(filler()); }

 private:
  TempDir dir_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace lumbra::test
