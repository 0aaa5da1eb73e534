// What a killed lumbra-server leaves mid-request: a body it was spooling
// when SIGKILL came is removed by the next process's start, which logs
// what it removed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/support/support.h"

namespace lumbra {
namespace {

namespace fs = std::filesystem;

// The one binary is started twice below, first to be killed and then to clean up.
const std::string kBin = test::serverBin();

// Counts the entries of dir whose name starts with "body-". Errors go to ec instead of being
// thrown, so a directory that does not exist yet counts as 0 and the polling loop in the test can
// call this before the server has created it.
size_t spoolFiles(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().starts_with("body-")) n++;
  }
  return n;
}

// A connection that sends the start of a request and then nothing more.
class HalfSent {
 public:
  // Connects over loopback and sends until all bytes are accepted or a send fails. One send may
  // take only part of the buffer, hence the offset. MSG_NOSIGNAL turns a peer that hung up into an
  // error return; without it SIGPIPE would end the test process. The socket stays open until
  // destruction, so the server sees a stalled request and not an aborted one.
  HalfSent(uint16_t port, const std::string& bytes) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    size_t off = 0;
    while (connected_ && off < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    // An empty request would count as sent even without a connection, which is why ok() asks for
    // both flags.
    sent_ = off == bytes.size();
  }
  ~HalfSent() { ::close(fd_); }
  bool ok() const { return connected_ && sent_; }

 private:
  int fd_ = -1;
  bool connected_ = false, sent_ = false;
};

TEST(LeftoversAfterKill, SpooledBodyOfAKilledServerGoesAtTheNextStart) {
  test::TempDir dir;
  const std::string dataDir = dir.file("data");
  fs::create_directories(dataDir);
  const std::string spool = dataDir + "/tmp/upload-bodies";
  // Both servers get the same data directory and differ only in the port, so the second one finds
  // what the first left.
  auto env = [&](uint16_t port) {
    return test::Env{{"LUMBRA_DATA_DIR", dataDir},
                     {"LUMBRA_ADDR", "127.0.0.1:" + std::to_string(port)},
                     {"LUMBRA_ADMIN_TOKEN", "test-admin-token-0123456789abcdef"}};
  };

  {
    const uint16_t port = test::freePort();
    test::Child server({kBin, "-no-init"}, env(port));
    ASSERT_TRUE(server.waitServing(port)) << server.err();
    // A quick upload whose file part is announced at 4 MiB and stops after
    // one: the server is spooling it when it is killed.
    const std::string boundary = "----killBoundary";
    const std::string head = "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n\r\n";
    // The length of the complete form: the part's head, 4 MiB of file, and the closing line, which
    // is the boundary plus 8 bytes for two CRLFs and two pairs of dashes. With the 16-byte
    // boundary, 3 MiB and 24 bytes stay unsent.
    const size_t declared = head.size() + (4 << 20) + boundary.size() + 8;
    HalfSent upload(port, "POST /api/upload/quick HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; "
                          "boundary=" + boundary + "\r\nContent-Length: " + std::to_string(declared) + "\r\n\r\n" +
                          head + std::string(1 << 20, 'z'));
    ASSERT_TRUE(upload.ok());
    bool spooling = false;
    // A successful send only means the kernel took the bytes, so the spool file is waited for: 600
    // rounds of 50 ms, about 30 seconds at most.
    for (int i = 0; i < 600 && !spooling; i++) {
      spooling = spoolFiles(spool) == 1;
      if (!spooling) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(spooling) << server.err();
    server.kill();
    // Without this check the final count of 0 would also pass if the file had vanished with the
    // first process.
    ASSERT_EQ(spoolFiles(spool), 1u) << "the kill left the spooled body behind";
  }

  const uint16_t port = test::freePort();
  test::Child server({kBin, "-no-init"}, env(port));
  ASSERT_TRUE(server.waitServing(port)) << server.err();
  // Counted as soon as the server answers, so the removal has to be finished before it starts
  // serving.
  EXPECT_EQ(spoolFiles(spool), 0u);
  // The number of files is fixed, the number of bytes is not: how much had reached the disk at the
  // kill varies.
  EXPECT_NE(server.err().find("INFO leftovers removed leftover_files=1 leftover_bytes="), std::string::npos)
      << server.err();
}

}  // namespace
}  // namespace lumbra
