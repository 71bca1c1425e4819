/*
 * Checks the text the command line client shows for a host's replies: the device table, success
 * and error messages, and the cleaning and measuring of strings beneath them. Replies are written
 * as JSON, parsed, and the output compared as a whole, so padding and final newlines count.
 */
#include "cli/reply_text.h"

#include <gtest/gtest.h>

namespace lumeway::client {
namespace {

// A column is as wide as its widest cell plus two spaces: "Kitchen speaker" makes the first 15 + 2
// = 17. The second name has two double-width characters, so it takes 2*2 + 3 = 7 columns and gets
// 10 spaces; counting its 9 bytes or 5 code points would misalign the row. Its missing model
// leaves a blank cell.
TEST(ReplyText, DeviceTableAlignsColumnsAlsoForWideNames) {
  Json devices = parse_json(R"([
    {"location": "cast://10.0.0.7:8009", "name": "Kitchen speaker", "ip": "10.0.0.7",
     "model": "Google Home", "video": false, "kind": "Cast"},
    {"location": "http://10.0.0.5:49152/d.xml", "name": "\u5ba2\u5ef3 TV", "ip": "10.0.0.5",
     "kind": "DLNA", "video": true}
  ])");
  EXPECT_EQ(device_table(devices),
            "NAME             KIND          ADDRESS   MODEL        LOCATION\n"
            "Kitchen speaker  Cast (audio)  10.0.0.7  Google Home  cast://10.0.0.7:8009\n"
            "\xe5\xae\xa2\xe5\xbb\xb3 TV          DLNA          10.0.0.5               "
            "http://10.0.0.5:49152/d.xml\n");
}

// Each control character becomes one "?", except that a tab becomes a space and a newline survives
// when the second argument is true.
TEST(ReplyText, TerminalSafeDefusesControlCharacters) {
  EXPECT_EQ(terminal_safe("TV\x1b]0;owned\x07 1"), "TV?]0;owned? 1");
  EXPECT_EQ(terminal_safe("a\tb\r\nc"), "a b??c");
  EXPECT_EQ(terminal_safe("a\nb\x7f", true), "a\nb?");
  // The two bytes c2 9b are one code point and give one "?". The literal is split because "\x9b31"
  // would be read as a single hex escape.
  EXPECT_EQ(terminal_safe("x\xc2\x9b"
                          "31m"),
            "x?31m");  // C1 CSI
  // The last character contains the byte 0x96, which a filter working on bytes instead of code
  // points would take for a C1 control.
  EXPECT_EQ(terminal_safe("caf\xc3\xa9 \xe2\x96\xb6"), "caf\xc3\xa9 \xe2\x96\xb6");
  EXPECT_EQ(display_width("caf\xc3\xa9"), 4u);
  EXPECT_EQ(display_width("\xf0\x9f\x93\xba"), 2u);  // U+1F4FA television
}

TEST(ReplyText, SuccessTextOfEachCommand) {
  struct Case {
    const char* command;
    // Matters for control, whose reply does not repeat the action: "pause: done" takes its word
    // from here.
    const char* request;
    const char* reply;
    const char* text;
  };
  // Times are cut to whole seconds: 83.9 shows as 1:23, not 1:24, and 3723 = 3600 + 2*60 + 3 as
  // 1:02:03. A null position shows as -:-- if the duration is known; with both null the time is
  // left out. A null volume is left out too, but 0.0 is shown as 0%.
  const Case cases[] = {
      {"ping", "{}", R"({"ok": true, "protocol": 1, "app": "1.0.1", "id": 1})",
       "lumeway-host 1.0.1 answers (protocol 1)\n"},
      {"devices", "{}", R"({"ok": true, "devices": [], "id": 1})",
       "No devices found. Is the TV on and in the same network? See \"Troubleshooting\" in the "
       "README.\n"},
      {"status", "{}", R"({"ok": true, "tv": "Living room", "ip": "10.0.0.5", "state": "PLAYING"})",
       "Living room (10.0.0.5): PLAYING\n"},
      {"status", "{}",
       R"({"ok": true, "tv": "TV", "ip": "10.0.0.5", "state": "PLAYING", "position": 83.9, )"
       R"("duration": 245.0, "volume": 0.4, "id": 1})",
       "TV (10.0.0.5): PLAYING, 1:23 / 4:05, volume 40%\n"},
      {"status", "{}",
       R"({"ok": true, "tv": "TV", "ip": "10.0.0.5", "state": "PLAYING", "position": 3723, )"
       R"("duration": null, "volume": null, "id": 1})",
       "TV (10.0.0.5): PLAYING, 1:02:03\n"},
      {"status", "{}",
       R"({"ok": true, "tv": "TV", "ip": "10.0.0.5", "state": "STOPPED", "position": null, )"
       R"("duration": 20.0, "volume": 0.333, "id": 1})",
       "TV (10.0.0.5): STOPPED, -:-- / 0:20, volume 33%\n"},
      {"status", "{}",
       R"({"ok": true, "tv": "TV", "ip": "10.0.0.5", "state": "NO_MEDIA_PRESENT", )"
       R"("position": null, "duration": null, "volume": 0.0, "id": 1})",
       "TV (10.0.0.5): NO_MEDIA_PRESENT, volume 0%\n"},
      {"control", R"({"action": "seek", "position": 83})", R"({"ok": true, "id": 1})",
       "seek: done\n"},
      {"control", R"({"action": "pause"})", R"({"ok": true, "id": 1})", "pause: done\n"},
      {"cast", "{}", R"({"ok": true, "tv": "Living room", "id": 1})", "Playing on Living room\n"},
      {"settings", "{}", R"({"ok": true, "reports": null, "id": 1})",
       "Anonymous compatibility reports: not chosen yet\n"},
      {"settings", "{}", R"({"ok": true, "reports": true, "id": 1})",
       "Anonymous compatibility reports: on\n"},
      {"settings", "{}", R"({"ok": true, "reports": false, "id": 1})",
       "Anonymous compatibility reports: off\n"},
      {"diagnostics", "{}",
       R"({"ok": true, "text": "Lumeway 1.0.1\nRecent log:\n  x\u001b[2J", "id": 1})",
       "Lumeway 1.0.1\nRecent log:\n  x?[2J\n"},
      {"update", "{}",
       R"({"ok": true, "current": "1.0.1", "latest": "1.2.0", "available": true, "id": 1})",
       "Version 1.2.0 is available (installed: 1.0.1)\n"},
      {"update", "{}",
       R"({"ok": true, "current": "1.0.1", "latest": null, "available": false, "id": 1})",
       "No newer version is published (installed: 1.0.1)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(success_text(c.command, parse_json(c.request), parse_json(c.reply)), c.text);
  }
}

TEST(ReplyText, ErrorTextCarriesTheCode) {
  EXPECT_EQ(
      error_text(parse_json(
          R"({"ok": false, "error": "no TV / DLNA renderer found in this network", "code": "no_device", "id": 1})")),
      "no TV / DLNA renderer found in this network (code: no_device)");
  // A null code still gets its place in the text, as "none".
  EXPECT_EQ(error_text(parse_json(R"({"ok": false, "error": "'url'", "code": null, "id": 1})")),
            "'url' (code: none)");
}

}  // namespace
}  // namespace lumeway::client
