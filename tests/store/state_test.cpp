/*
 * Runs get_state and update_state against a real state file in a fresh folder and compares the
 * returned document with what is on disk. The tests plant a file, or let the first read make one,
 * call through the fixture's store() and then read the file with plain streams, so a wrong answer
 * and a wrong save show up separately. The later tests add a second account, several threads and
 * changes to a returned copy. The last one checks the UUID functions alone, with no folder.
 */
#include "store/state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "store_fixture.h"

namespace lumeway {
namespace {

using store_test::read_text;
using store_test::write_text;
using ::testing::MatchesRegex;

// The fixed 4 is the version digit. The fourth group starts with 8, 9, a or b because its top two
// bits are 10. MatchesRegex compares the whole string, so no anchors are needed.
constexpr const char* UUID4_PATTERN =
    "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

class StateTest : public store_test::StoreTest {
 protected:
  // A failed stat is recorded without ending the test, and the zeroed struct then gives inode 0.
  ino_t inode_of_state() {
    struct stat st {};
    EXPECT_EQ(::stat(file(STATE_FILE_NAME).c_str(), &st), 0);
    return st.st_ino;
  }
};

TEST_F(StateTest, FirstReadCreatesAndSavesSecondReadOnlyReads) {
  // Taken before the first read, so that the creation time must lie between two clock readings;
  // equal values are fine.
  std::int64_t before = now_seconds();
  Json first = get_state(store());
  ASSERT_TRUE(std::filesystem::exists(file(STATE_FILE_NAME)));
  EXPECT_THAT(first["install_id"].get<std::string>(), MatchesRegex(UUID4_PATTERN));
  EXPECT_GE(first["created"].get<std::int64_t>(), before);
  EXPECT_LE(first["created"].get<std::int64_t>(), now_seconds());
  EXPECT_EQ(first["consent"], Json::parse(R"({"reports": null})"));
  // Compares text, not parsed values: the file holds exactly what to_json_text makes of the
  // returned document.
  EXPECT_EQ(read_text(file(STATE_FILE_NAME)), to_json_text(first));

  // Every save renames a new file into place, so an unchanged inode means no write.
  ino_t inode = inode_of_state();
  Json second = get_state(store());
  EXPECT_EQ(second["install_id"], first["install_id"]);
  EXPECT_EQ(inode_of_state(), inode);
}

TEST_F(StateTest, UnusableFileIsReplacedByAFreshDocument) {
  const std::string cases[] = {
      "",                          // empty
      "{\"install_id\": \"abc\"",  // cut off
      "not json",                  //
      "{\"a\": \"\xff\"}",         // not UTF-8
      "[1, 2]",                    // valid JSON, not an object
      "\"text\"",                  //
      "42",                        //
      "null",                      //
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    // Overwrites the document saved in the round before, so each case starts from its own bad
    // text.
    write_text(file(STATE_FILE_NAME), text);
    Json state = get_state(store());
    EXPECT_THAT(state["install_id"].get<std::string>(), MatchesRegex(UUID4_PATTERN));
    // The fresh document must be saved too, not just returned; otherwise each read would make
    // another install_id.
    EXPECT_EQ(state_from_text(read_text(file(STATE_FILE_NAME))), state);
  }
}

TEST_F(StateTest, ConsentThatIsNotAnObjectCountsAsMissing) {
  write_text(file(STATE_FILE_NAME), R"({"install_id": "x", "consent": 5})");
  EXPECT_EQ(get_state(store())["consent"], Json::parse(R"({"reports": null})"));
}

TEST_F(StateTest, UnknownMembersSurviveUpdates) {
  write_text(file(STATE_FILE_NAME),
             R"({"future": {"deep": [1, 2.5, "\u00e9"]}, "install_id": "keep-me", )"
             R"("consent": {"reports": true, "extra": 1}, "big": 123456789012345678901234567890})");
  // The planted file is valid, so the change is applied to its members and the result is both
  // saved and returned.
  Json saved = update_state(store(), [](Json& s) { s["mine"] = "new"; });
  Json on_disk = parse_json(read_text(file(STATE_FILE_NAME)));
  EXPECT_EQ(on_disk, saved);
  EXPECT_EQ(on_disk["future"], Json::parse(R"({"deep": [1, 2.5, "\u00e9"]})"));
  EXPECT_EQ(on_disk["install_id"], "keep-me");
  EXPECT_EQ(on_disk["consent"]["extra"], 1);
  EXPECT_EQ(on_disk["mine"], "new");
  // This number does not fit 64 bits, and a double would be written back as about 1.23e+29.
  // Searching the raw text shows that every digit was kept.
  EXPECT_NE(read_text(file(STATE_FILE_NAME)).find("123456789012345678901234567890"),
            std::string::npos);
  // Member order is kept: the file's own members first, new ones after.
  EXPECT_EQ(on_disk.begin().key(), "future");
}

TEST_F(StateTest, SaveLeavesNoTemporaryFileAndIsPrivate) {
  // A stale temporary file with a wider mode must not pass its mode on.
  write_text(file(STATE_TMP_NAME), "stale");
  ::chmod(file(STATE_TMP_NAME).c_str(), 0644);
  update_state(store(), [](Json& s) { s["x"] = 1; });
  EXPECT_FALSE(std::filesystem::exists(file(STATE_TMP_NAME)));
  struct stat st {};
  ASSERT_EQ(::stat(file(STATE_FILE_NAME).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StateTest, FailedWriteReachesTheCallerAndKeepsTheOldFile) {
  get_state(store());
  std::string before = read_text(file(STATE_FILE_NAME));
  // Works as root too, where permissions do not stop writes.
  std::filesystem::create_directory(file(STATE_TMP_NAME));
  // A directory under the temporary name cannot be opened for writing, so the save fails before
  // anything replaces the old file.
  EXPECT_THROW(update_state(store(), [](Json& s) { s["x"] = 1; }), std::system_error);
  EXPECT_EQ(read_text(file(STATE_FILE_NAME)), before);
  EXPECT_EQ(get_state(store())["install_id"], Json::parse(before)["install_id"]);
}

// A "state.json" that exists but cannot be read fails the request and stays:
// a fresh document over it would lose the installation's identity and the
// user's answers. (Played by a file its owner may write but not read; root
// reads anything, so the reading runs as another account.)
TEST_F(StateTest, AFileThatCannotBeReadFailsTheRequestAndStays) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play another account";
  get_state(store());
  const std::string before = read_text(file(STATE_FILE_NAME));
  constexpr uid_t OTHER = 54321;
  // The folder changes owner too. Otherwise the child could not create files in it, and a wrong
  // attempt to save a fresh document would fail with an error that looks like the expected one.
  ASSERT_EQ(::chown(dir().c_str(), OTHER, OTHER), 0);
  ASSERT_EQ(::chown(file(STATE_FILE_NAME).c_str(), OTHER, OTHER), 0);
  ASSERT_EQ(::chmod(file(STATE_FILE_NAME).c_str(), 0200), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves only through _exit: returning would run the fixture's TearDown and delete the
  // folder the parent still checks. Its status is 0 for the expected error, 1 for a returned
  // state, 2 for a failed account switch and 3 for another exception.
  if (child == 0) {
    // The group goes first, because after setuid the process may no longer change it.
    if (::setgid(OTHER) != 0 || ::setuid(OTHER) != 0) ::_exit(2);
    Store own(StoreConfig{dir(), "", "", now_seconds});
    try {
      get_state(own);
      ::_exit(1);
    } catch (const std::system_error&) {
      ::_exit(0);
    } catch (...) {
      ::_exit(3);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a fresh state was made";
  EXPECT_EQ(read_text(file(STATE_FILE_NAME)), before);
}

TEST_F(StateTest, ConcurrentUpdatesOfDifferentMembersAllLand) {
  // Fetched once, before the threads start: store() may rebuild its object and has no lock of its
  // own.
  Store& shared = store();
  get_state(shared);
  constexpr int ROUNDS = 40;
  auto bump = [&shared](const char* key) {
    for (int i = 0; i < ROUNDS; ++i) {
      // Reads, adds and saves in one update, with a missing member counting as 0. If two updates
      // overlapped, one would write back an old count and the total would end below 40.
      update_state(shared, [&](Json& s) { s[key] = s.value(key, 0) + 1; });
    }
  };
  std::thread a(bump, "a");
  std::thread b(bump, "b");
  std::thread reader([&shared] {
    for (int i = 0; i < ROUNDS; ++i) EXPECT_TRUE(get_state(shared).contains("install_id"));
  });
  a.join();
  b.join();
  reader.join();
  Json on_disk = Json::parse(read_text(file(STATE_FILE_NAME)));
  EXPECT_EQ(on_disk["a"], ROUNDS);
  EXPECT_EQ(on_disk["b"], ROUNDS);
}

TEST_F(StateTest, ChangesThroughReturnedCopiesStayPrivate) {
  Json copy = get_state(store());
  copy["x"] = 1;
  EXPECT_FALSE(get_state(store()).contains("x"));
}

TEST(Uuid4, VersionAndVariantBitsAreSet) {
  std::array<unsigned char, 16> zeros{};
  std::array<unsigned char, 16> ones{};
  ones.fill(0xff);
  // All-zero input shows that the fixed bits are set, all-one input that the others are cleared:
  // byte 6 turns from 00 to 40 and from ff to 4f, byte 8 from 00 to 80 and from ff to bf.
  EXPECT_EQ(format_uuid4(zeros), "00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(format_uuid4(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  std::string a = random_uuid4();
  EXPECT_THAT(a, MatchesRegex(UUID4_PATTERN));
  EXPECT_NE(a, random_uuid4());
}

}  // namespace
}  // namespace lumeway
