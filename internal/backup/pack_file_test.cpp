#include "internal/backup/pack_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/backup/dir_store.h"
#include "internal/backup/files.h"
#include "internal/backup/hash.h"
#include "internal/base/background_test.h"

namespace tarn::backup {
namespace {

namespace fs = std::filesystem;
using base::Bytes;

using base::testing::Bg;

void PutU32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

RawID IdOf(char c) { return *ParseRawID(std::string(64, c)); }

// A pack laid out by hand, so that its index can say what a writer never would and still
// match its checksum, as a pack another program wrote would.
struct HandPack {
  struct Entry {
    RawID id;
    uint32_t offset;
    uint32_t length;
  };
  Bytes records;
  std::vector<Entry> entries;

  void Add(char id, std::string_view blob) {
    const RawID raw = IdOf(id);
    records.insert(records.end(), raw.begin(), raw.end());
    PutU32(records, static_cast<uint32_t>(blob.size()));
    entries.push_back({raw, static_cast<uint32_t>(records.size()),
                       static_cast<uint32_t>(blob.size())});
    records.insert(records.end(), blob.begin(), blob.end());
  }
  // The whole file, its count as given (the entries' own by default).
  Bytes File(std::optional<uint32_t> count = std::nullopt) const {
    Bytes index;
    for (const auto& e : entries) {
      index.insert(index.end(), e.id.begin(), e.id.end());
      PutU32(index, e.offset);
      PutU32(index, e.length);
    }
    PutU32(index, count.value_or(static_cast<uint32_t>(entries.size())));
    const Digest sum = Sha256(index);
    index.insert(index.end(), sum.begin(), sum.begin() + 8);
    const std::string mark = "TARNPAK1";
    index.insert(index.end(), mark.begin(), mark.end());
    Bytes out = records;
    out.insert(out.end(), index.begin(), index.end());
    return out;
  }
};

class PackFileTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(testing::TempDir()) /
            ("packfile-" + std::to_string(::getpid()) + "-" +
             testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "chunks/packs");
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string Pack(std::string_view name, const Bytes& bytes) const {
    const std::string path = (root_ / "chunks/packs" / name).string();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  fs::path root_;
};

// A pack that does not hold together is told apart as damaged, whatever part of it lies: a
// store counts its chunks as missing and stores them again, and never reads outside a record.
TEST_F(PackFileTest, DamagedPacksAreToldApart) {
  HandPack good;
  good.Add('a', "chunk a");
  good.Add('b', "chunk b");
  const Bytes whole = good.File();
  {
    auto read = ReadPackIndex(Pack("00000000000000aa.pack", whole));
    ASSERT_TRUE(read) << read.error().Text();
    ASSERT_EQ(read->size(), 2u);
    EXPECT_EQ((*read)[1].id, IdOf('b'));
    EXPECT_EQ((*read)[1].offset, 36u + 7 + 36);
    EXPECT_EQ((*read)[1].length, 7u);
  }
  auto lying = [&](auto change) {
    HandPack p = good;
    change(p);
    return p.File();
  };
  Bytes cut = whole;
  cut.pop_back();
  Bytes flipped = whole;
  flipped[flipped.size() - 20] ^= 1;  // an entry's byte, under the checksum
  const struct Case {
    const char* what;
    Bytes file;
  } cases[] = {
      {"empty", {}},
      {"cut short", cut},
      {"index changed", flipped},
      {"count beyond the file", good.File(1000)},
      {"count within the records", good.File(3)},
      {"entry past the records", lying([](HandPack& p) { p.entries[1].length = 500; })},
      {"entry over the index", lying([](HandPack& p) { p.entries[1].length += 1; })},
      {"entry in the first head", lying([](HandPack& p) { p.entries[0].offset = 4; })},
      {"offset and length wrapping", lying([](HandPack& p) {
         p.entries[1].offset = 0xfffffff0u;
         p.entries[1].length = 0x20;
       })},
  };
  for (const auto& c : cases) {
    auto read = ReadPackIndex(Pack("00000000000000bb.pack", c.file));
    ASSERT_FALSE(read) << c.what;
    EXPECT_TRUE(IsDamagedPack(read.error())) << c.what << ": " << read.error().Text();
  }

  // In a store: the sound pack's chunks are there, the damaged one's missing, logged once,
  // and the damaged pack is left for a look by hand.
  HandPack other;
  other.Add('c', "chunk c");
  const std::string damaged = Pack("00000000000000bb.pack", other.File(7));
  std::vector<std::string> logged;
  DirStore store({.root = root_.string(),
                  .log = [&](std::string_view line) { logged.emplace_back(line); },
                  .flush_behind = true});
  const std::string a(64, 'a');
  const std::string c(64, 'c');
  EXPECT_EQ(*store.Missing(Bg(), {a, c}), std::vector<std::string>{c});
  EXPECT_EQ(*store.Missing(Bg(), {c}), std::vector<std::string>{c});
  EXPECT_EQ(logged.size(), 1u);
  EXPECT_EQ(*store.GetChunk(Bg(), a), Bytes({'c', 'h', 'u', 'n', 'k', ' ', 'a'}));
  EXPECT_TRUE(base::Is(store.GetChunk(Bg(), c).error(), ErrNotFound));
  EXPECT_FALSE(store.Prune(Bg(), {}).err);
  EXPECT_TRUE(fs::exists(damaged));
}

// A file put at a pack's name while the pack is written (by hand, or a link planted there)
// fails the pack rather than standing in for it: a pack said to be in place that is not would
// let a commit name chunks nobody can read.
TEST_F(PackFileTest, AFileAtAPacksNameFailsIt) {
  const std::string dir = (root_ / "chunks/packs").string();
  for (const bool link : {false, true}) {
    auto made = PackBuilder::Create(dir);
    ASSERT_TRUE(made) << made.error().Text();
    ASSERT_TRUE(made->Append(IdOf('a'), Bytes(100, 1)));
    const fs::path at = fs::path(dir) / made->Name();
    if (link) {
      fs::create_symlink("/dev/null", at);
    } else {
      std::ofstream(at) << "planted";
    }
    EXPECT_FALSE(made->Seal()) << (link ? "a link" : "a file");
    EXPECT_FALSE(fs::exists(fs::path(dir) / made->TmpName()));
    if (!link) {
      EXPECT_EQ(fs::file_size(at), 7u);
    }
    fs::remove(at);
  }
}

}  // namespace
}  // namespace tarn::backup
