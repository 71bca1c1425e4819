// The control messages between a host and the proxy process: what each side
// accepts from the other.
#include <gtest/gtest.h>

#include <string>

#include "proxy/proxy_control.h"

namespace lumeway {
namespace {

// Writes control messages and parses them back, then feeds both parsers text they must refuse with
// ControlMessageError. A message is one JSON object on one line; the writers add the line end and
// the tests cut it off before parsing. Optional fields are left out of the line when unset and
// read back as nullopt.
TEST(ProxyControl, RequestAndAnswerComeBackAsWritten) {
  // The quote and the newline would break the JSON or the line if written raw, so they have to be
  // escaped on the way out and restored on the way in.
  ControlRequest request{"https://video.example/a b.mp4?x=\"1\"\n", "tv.local"};
  std::string line = control_request_line(request);
  ASSERT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line, whatever the address holds";
  ControlRequest read = parse_control_request(std::string_view(line).substr(0, line.size() - 1));
  EXPECT_EQ(read.upstream, request.upstream);
  EXPECT_EQ(read.tv_host, request.tv_host);

  ControlAnswer ok{true, "http://192.168.1.2:4000/k.mp4", "", std::nullopt, std::nullopt};
  std::string ok_line = control_answer_line(ok);
  // Compared as exact text, which also pins that error, code and size do not appear when there is
  // nothing to say.
  EXPECT_EQ(ok_line, "{\"ok\": true, \"url\": \"http://192.168.1.2:4000/k.mp4\"}\n");
  ControlAnswer ok_read = parse_control_answer(ok_line.substr(0, ok_line.size() - 1));
  EXPECT_TRUE(ok_read.ok);
  EXPECT_EQ(ok_read.url, ok.url);
  EXPECT_EQ(ok_read.size, std::nullopt);

  // A length the proxy process knows comes with the address.
  ok.size = 12345678901LL;
  // This size does not fit in 32 bits (at most 4294967295), so a narrower type on either side
  // would show here.
  ok_line = control_answer_line(ok);
  EXPECT_EQ(ok_line,
            "{\"ok\": true, \"url\": \"http://192.168.1.2:4000/k.mp4\", \"size\": 12345678901}\n");
  EXPECT_EQ(parse_control_answer(ok_line.substr(0, ok_line.size() - 1)).size, 12345678901LL);
  // A size that is present must be a whole number, not negative and within 64 bits; null is
  // refused too, as an unknown size is given by leaving the field out.
  for (const char* bad : {"-1", "1.5", "\"10\"", "null", "99999999999999999999999"}) {
    EXPECT_THROW(parse_control_answer(std::string("{\"ok\": true, \"url\": \"http://h/k.mp4\", "
                                                  "\"size\": ") +
                                      bad + "}"),
                 ControlMessageError)
        << bad;
  }

  // Runs with a code and without one, since a missing code must stay apart from an empty one.
  for (std::optional<std::string> code :
       {std::optional<std::string>("bad_request"), std::optional<std::string>()}) {
    ControlAnswer failed{false, "", "no route to the device", code, std::nullopt};
    std::string failed_line = control_answer_line(failed);
    ControlAnswer read_back = parse_control_answer(failed_line.substr(0, failed_line.size() - 1));
    EXPECT_FALSE(read_back.ok);
    EXPECT_EQ(read_back.error, failed.error);
    EXPECT_EQ(read_back.code, code);
  }
}

TEST(ProxyControl, MalformedRequestsAreRefused) {
  // Over the limit by its nine leading characters alone, before any JSON is put around it.
  const std::string long_address = "http://x/" + std::string(MAX_CONTROL_BYTES, 'a');
  const char* cases[] = {
      "",
      "not json",
      "[\"http://x\", \"tv\"]",
      "{\"upstream\": \"http://x\"}",
      "{\"tv_host\": \"tv\"}",
      "{\"upstream\": 5, \"tv_host\": \"tv\"}",
      "{\"upstream\": \"http://x\", \"tv_host\": null}",
      "{\"upstream\": \"\", \"tv_host\": \"tv\"}",
      "{\"upstream\": \"http://x\", \"tv_host\": \"tv\"} trailing",
      "{\"upstream\": \"http://x\", \"tv_host\": \"tv\xff\"}",
  };
  // Covers both fields missing, mistyped or empty, text after the object, and a byte (ff) that
  // cannot occur in UTF-8.
  for (const char* text : cases) {
    EXPECT_THROW(parse_control_request(text), ControlMessageError) << text;
  }
  std::string too_long = "{\"upstream\": \"" + long_address + "\", \"tv_host\": \"tv\"}";
  EXPECT_THROW(parse_control_request(too_long), ControlMessageError);
  EXPECT_THROW(control_request_line({long_address, "tv"}), ControlMessageError)
      << "a host never sends what the proxy would refuse";
}

TEST(ProxyControl, MalformedAnswersAreRefused) {
  // The needed fields depend on ok, which must be a real boolean: true calls for a url, false for
  // an error, and a code that is present must be a string.
  for (const char* text : {"", "{}", "{\"ok\": 1, \"url\": \"http://x\"}", "{\"ok\": true}",
                           "{\"ok\": true, \"url\": 7}", "{\"ok\": false}",
                           "{\"ok\": false, \"error\": \"x\", \"code\": 3}", "true"}) {
    EXPECT_THROW(parse_control_answer(text), ControlMessageError) << text;
  }
}

}  // namespace
}  // namespace lumeway
