// The producer-nonce file and the process-wide nonce.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "bus/producer_nonce.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// Gives a test its own empty directory, named from the process id and the test name, so neither
// parallel runs nor sibling tests meet each other's files.
class NonceFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("kiv-nonce-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids get reused, and a directory left by a run that died would upset the entry
        // count and the first-creation check.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    static std::string read(const fs::path& p) {
        std::ifstream f(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(f), {}};
    }
    // Opening truncates an existing file, and the stream closes on return, so the bytes are
    // visible to the next load.
    static void write(const fs::path& p, const std::string& bytes) {
        std::ofstream f(p, std::ios::binary);
        f << bytes;
    }
    std::size_t entries() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {})); }

    fs::path dir_;
};

TEST_F(NonceFile, CreatedOnceThenReadBack) {
    const fs::path p = dir_ / "producer.nonce";
    auto a = PersistentProducerNonce::load_or_create(p);
    ASSERT_TRUE(a.has_value()) << a.error().display();
    EXPECT_NE(a->nonce, 0u);
    EXPECT_EQ(a->path, p);
    const std::string content = read(p);
    ASSERT_EQ(content.size(), 9u);
    EXPECT_EQ(content[0], '\x01');
    std::uint64_t stored = 0;
    // The eight bytes after the version byte are little-endian: 01 02 followed by six zeros gives
    // 0x0201, or 513. The cast to unsigned char comes first because a signed byte of 0x80 or more
    // would sign-extend and set the higher bits too.
    for (int i = 0; i < 8; ++i) stored |= std::uint64_t(static_cast<unsigned char>(content[1 + i])) << (8 * i);
    EXPECT_EQ(stored, a->nonce);
    EXPECT_EQ(entries(), 1u);  // the temporary file was renamed into place

    // An unchanged modification time shows that the second load only read the file and did not
    // rewrite the same nonce.
    const auto mtime = fs::last_write_time(p);
    auto b = PersistentProducerNonce::load_or_create(p);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->nonce, a->nonce);
    EXPECT_EQ(fs::last_write_time(p), mtime);

    // create_new replaces the file with a fresh nonce.
    auto c = PersistentProducerNonce::create_new(p);
    ASSERT_TRUE(c.has_value());
    EXPECT_NE(c->nonce, a->nonce);
    EXPECT_EQ(PersistentProducerNonce::load_or_create(p)->nonce, c->nonce);
}

TEST_F(NonceFile, InvalidFilesFailAndStayAsTheyWere) {
    const fs::path p = dir_ / "producer.nonce";
    struct Case {
        std::string content;
        std::string error;
    };
    // The first two rows start with a valid version byte, so only their length can be at fault.
    // The third has the right 9 bytes and fails on its version alone.
    const Case cases[] = {
        {std::string(8, '\x01'), "producer-nonce file at " + p.string() + " has length 8 (expected 9 for v1)"},
        {std::string(10, '\x01'), "producer-nonce file at " + p.string() + " has length 10 (expected 9 for v1)"},
        {std::string("\x02") + std::string(8, '\x07'),
         "producer-nonce file at " + p.string() + " has unknown version byte 0x02 (expected 0x01 for v1)"},
    };
    for (const auto& c : cases) {
        write(p, c.content);
        auto r = PersistentProducerNonce::load_or_create(p);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), c.error);
        // A rejected file must keep its bytes: falling back to a fresh nonce here would silently
        // change the producer's identity.
        EXPECT_EQ(read(p), c.content);
    }
    // Version 1 with nonce 0 is accepted as it is.
    write(p, std::string("\x01") + std::string(8, '\0'));
    auto zero = PersistentProducerNonce::load_or_create(p);
    ASSERT_TRUE(zero.has_value());
    EXPECT_EQ(zero->nonce, 0u);
}

TEST_F(NonceFile, OperatingSystemErrors) {
    // A directory is a read error, not a missing file.
    auto dir = PersistentProducerNonce::load_or_create(dir_);
    ASSERT_FALSE(dir.has_value());
    EXPECT_EQ(dir.error().code, std::error_code(EISDIR, std::system_category()));
    // An operating system error displays as the bare system message, without the path that the
    // format errors above include.
    EXPECT_EQ(dir.error().display(), std::error_code(EISDIR, std::system_category()).message());

    // A missing directory fails at the exclusive create; nothing is made.
    auto missing = PersistentProducerNonce::load_or_create(dir_ / "absent" / "producer.nonce");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, std::error_code(ENOENT, std::system_category()));
    EXPECT_FALSE(fs::exists(dir_ / "absent"));

    // A stray temporary file is neither used nor removed.
    write(dir_ / "producer.nonce.1.2.3.4.tmp", "junk");
    ASSERT_TRUE(PersistentProducerNonce::load_or_create(dir_ / "producer.nonce").has_value());
    EXPECT_EQ(read(dir_ / "producer.nonce.1.2.3.4.tmp"), "junk");
}

TEST(ProcessNonce, StableAndNonZero) {
    const std::uint64_t a = batch_process_nonce();
    EXPECT_NE(a, 0u);
    EXPECT_EQ(batch_process_nonce(), a);
}

TEST(PathDisplay, ReplacesInvalidUtf8) {
    EXPECT_EQ(path_display("/tmp/caf\xc3\xa9"), "/tmp/caf\xc3\xa9");
    // 0xff can't occur in UTF-8, so it becomes U+FFFD, encoded as ef bf bd, while the valid pair
    // c3 a9 above passes unchanged. The literals are split before "b" because b is a hex digit and
    // would be read as part of the escape.
    EXPECT_EQ(path_display("/tmp/a\xff" "b"), "/tmp/a\xef\xbf\xbd" "b");
}

}  // namespace
}  // namespace kiv
