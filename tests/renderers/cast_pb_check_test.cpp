// Our Cast encoding checked by an independent implementation: the protobuf
// definitions of python3-pychromecast read what we write, and we read what
// protobuf writes.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "renderers/cast_frame.h"

namespace lumeway {
namespace {

namespace fs = std::filesystem;

// Cross-checks the encoder and decoder against protobuf through a Python script, in both
// directions. The test writes its frames to ours.bin; the script prints one JSON line per frame
// describing what protobuf read, and leaves its own frames in theirs.bin for our splitter and
// decoder. The list of sent messages is the reference for both halves, matched by position, so
// order matters throughout. Without the interpreter or the protobuf module the test is skipped,
// not failed.
const char* PYTHON = "/usr/bin/python3";

struct Sent {
  std::string dst, ns;
  Json payload;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Runs the check script; returns its exit status and standard output.
int run_script(const fs::path& in, const fs::path& out, std::string& stdout_text) {
  // Only standard output comes back through the pipe.
  std::string cmd = std::string(PYTHON) + " " + LUMEWAY_SOURCE_DIR +
                    "/tests/renderers/cast_pb_check.py " + in.string() + " " + out.string();
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) stdout_text.append(buf.data(), n);
  // The pipe has been read to its end by now, so the script cannot be blocked on a full one while
  // pclose() waits for it. A script killed by a signal has no exit status and gives -1.
  int status = ::pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(CastPbCheck, PychromecastProtobufReadsOurFramesAndWeReadItsFrames) {
  if (::access(PYTHON, X_OK) != 0) GTEST_SKIP() << "no " << PYTHON;
  // The LOAD message carries 200 filler characters to force a two-byte payload length, and a title
  // with two- and three-byte UTF-8 letters to exercise escaping.
  const std::vector<Sent> sent{
      {"receiver-0", NS_CONN, Json{{"type", "CONNECT"}}},
      {"receiver-0", NS_HEART, Json{{"type", "PING"}}},
      {"receiver-0", NS_RECV, Json{{"type", "LAUNCH"}, {"appId", "CC1AD845"}, {"requestId", 2}}},
      {"web-5", NS_MEDIA,
       Json{{"type", "LOAD"},
            {"requestId", 3},
            {"autoplay", true},
            {"currentTime", 0},
            {"media",
             {{"contentId", "http://10.0.0.2:8123/p/" + std::string(200, 'k') + ".mp4"},
              {"contentType", "video/mp4"},
              {"streamType", "BUFFERED"},
              {"metadata", {{"metadataType", 0}, {"title", "Caf\xc3\xa9 \xe2\x98\x83"}}}}}}},
  };
  // The process id keeps test runs going on at the same time out of each other's files.
  fs::path dir = fs::temp_directory_path() / ("cast_pb_check_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    // The enclosing block closes the stream, which flushes it to disk before the script opens the
    // file.
    std::ofstream out(dir / "ours.bin", std::ios::binary);
    for (const Sent& s : sent)
      out << cast_frame_bytes(cast_encode(CAST_SENDER_ID, s.dst, s.ns, s.payload));
  }
  std::string lines;
  int status = run_script(dir / "ours.bin", dir / "theirs.bin", lines);
  if (status == 2) {
    fs::remove_all(dir);
    GTEST_SKIP() << "python3-pychromecast's cast_channel_pb2 cannot be imported";
  }
  ASSERT_EQ(status, 0) << lines;

  std::vector<Json> decoded;
  std::size_t start = 0;
  // Only text ended by a newline counts as a line; a last piece without one is ignored and shows
  // up as a wrong count below.
  for (std::size_t nl; (nl = lines.find('\n', start)) != std::string::npos; start = nl + 1) {
    decoded.push_back(parse_json(std::string_view(lines).substr(start, nl - start)));
  }
  // This must stop the test, because the loop indexes decoded by the positions of sent.
  ASSERT_EQ(decoded.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    const Json& d = decoded[i];
    EXPECT_EQ(d["protocol_version"], 0);
    EXPECT_EQ(d["payload_type"], 0);
    EXPECT_EQ(d["source_id"], "sender-0");
    EXPECT_EQ(d["destination_id"], sent[i].dst);
    EXPECT_EQ(d["namespace"], sent[i].ns);
    EXPECT_EQ(d["has_binary"], false);
    EXPECT_EQ(parse_json(d["payload_utf8"].get<std::string>()), sent[i].payload);
    EXPECT_EQ(d["same_bytes"], true);  // protobuf writes exactly our bytes
  }

  std::string theirs = read_file(dir / "theirs.bin");
  CastFrameSplitter splitter;
  splitter.feed(theirs);
  for (const Sent& s : sent) {
    auto body = splitter.next();
    ASSERT_TRUE(body);
    CastMessage m = cast_message(cast_decode(*body));
    // The replies travel the other way, so their source is the destination we wrote to.
    EXPECT_EQ(m.src, s.dst);
    EXPECT_EQ(m.dst, "sender-0");
    EXPECT_EQ(m.ns, s.ns);
    EXPECT_EQ(m.payload["type"], "ECHO");
    EXPECT_EQ(m.payload["text"], "caf\xc3\xa9 \xe2\x98\x83");
    EXPECT_EQ(m.payload["of"], s.payload);
  }
  // A further whole frame here would mean more replies than messages sent.
  EXPECT_FALSE(splitter.next());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace lumeway
