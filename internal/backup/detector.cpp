#include "internal/backup/detector.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <sstream>

#include "internal/backup/paths.h"
#include "internal/backup/unicode.h"

namespace tarn::backup {
namespace {

// Extensions a ransom note is written with, with the dot; "" is a name without one.
const std::unordered_set<std::string>& NoteExts() {
  static const std::unordered_set<std::string> exts = {
      ".txt", ".html", ".htm", ".hta", ".rtf", ".url", ".inf", ".bmp", ".png", ".md", ""};
  return exts;
}

// The number of words in a text of words separated by spaces and line breaks.
constexpr size_t WordCount(std::string_view text) {
  size_t n = 0;
  bool in_word = false;
  for (char c : text) {
    const bool space = c == ' ' || c == '\n';
    if (!space && !in_word) ++n;
    in_word = !space;
  }
  return n;
}

// Pieces of ransom note names, matched inside a squashed name.
constexpr std::string_view kNoteFragmentText = R"(
    howtodecrypt howtorecover howtorestore howtounlock howtobackfiles howtobuydecrypt
    decryptfiles decryptyourfiles decryptmyfiles decryptinstruction decryptionhelp decryptinfo
    recoveryourfiles recovermyfiles recoverfiles restoreyourfiles restoremyfiles restorefiles
    readmefordecrypt readmetodecrypt readmetorestore yourfilesareencrypted filesencrypted
    filesareencrypted ransomnote helpdecrypt helprestore helprecover decryptme unlockfiles
    unlockyourfiles recoveryinstruction restoreinstruction helpinstruction pleasereadme
    readmenow readmeransom ransomware gethelpdecrypt akirareadme readmelockbit restoremylockbit
    readmemedusa howtoreturnyourfiles howtoreturnfiles infodecrypt decryptreadme readmedecrypt
    readmeunlock returnfiles yourfilesarelocked filesarelocked ryukreadme readmeforrestore
    instructionsforrestore cryptolocker decryptor
)";

static_assert(WordCount(kNoteFragmentText) == 57);

// Extensions that ransomware families give the files they encrypt, without the dot.
constexpr std::string_view kRansomExtText = R"(
    locked encrypted crypt crypted crypto encrypt locky zepto aesir zzzzz cerber cerber2 cerber3
    wncry wcry wncryt wnry ryk ryuk conti lockbit akira blackcat alphv basta babyk babuk clop cl0p
    medusa rhysida phobos eking dharma bip cezar djvu sodinokibi revil maze egregor netwalker
    mailto avaddon darkside blackmatter ragnar ragnar_locker nefilim nephilim snatch makop crysis
    qilin trigona bianlian 8base blacksuit hunters ransomhub interlock pay2key karakurt thanos
    hakbit prolock pysa mespinoza doppelpaymer bitpaymer wastedlocker zeppelin buran vegalocker
    globeimposter fucked pwnd gandcrab krab kraken xtbl cryptolocker cryptowall ctbl ctb2 ezz exx
    mp3crypt cryp1 crypz xrtn coverton gws oshit darkness nochance breaking_bad heisenberg payms
    paymst pays paym payrms rdm rrk toxcrypt bleep da_vinci_code no_more_ransom better_call_saul
    xort cryptoshield lesli wflx kimcilware
)";

static_assert(WordCount(kRansomExtText) == 115);

template <class Container>
Container WordsOf(std::string_view text) {
  Container out;
  std::istringstream words{std::string(text)};
  for (std::string w; words >> w;) out.insert(out.end(), w);
  return out;
}

const std::unordered_set<std::string>& RansomExts() {
  static const auto exts = WordsOf<std::unordered_set<std::string>>(kRansomExtText);
  return exts;
}

const std::vector<std::string>& NoteFragments() {
  static const auto fragments = WordsOf<std::vector<std::string>>(kNoteFragmentText);
  return fragments;
}

// Signatures of formats whose bytes look random because they are compressed or encoded.
struct Signature {
  std::string_view bytes;
  size_t offset = 0;
};

using namespace std::string_view_literals;

constexpr std::array kSignatures = {
    Signature{"PK\x03\x04"sv},  // ZIP and the office formats built on it
    Signature{"PK\x05\x06"sv},
    Signature{"PK\x07\x08"sv},
    Signature{"\x1F\x8B"sv},                  // gzip
    Signature{"7z\xBC\xAF\x27\x1C"sv},        // 7-Zip
    Signature{"Rar!\x1A\x07"sv},              // RAR
    Signature{"BZh"sv},                       // bzip2
    Signature{"\xFD\x37\x7A\x58\x5A\x00"sv},  // xz
    Signature{"\x28\xB5\x2F\xFD"sv},          // Zstandard
    Signature{"\x04\x22\x4D\x18"sv},          // LZ4 frame
    Signature{"MSCF"sv},                      // Windows cabinet
    Signature{"\xFF\xD8\xFF"sv},              // JPEG
    Signature{"\x89PNG\r\n\x1A\n"sv},         // PNG
    Signature{"GIF87a"sv},                    // GIF
    Signature{"GIF89a"sv},
    Signature{"RIFF"sv},        // WAV, AVI and other RIFF containers
    Signature{"II\x2A\x00"sv},  // TIFF
    Signature{"MM\x00\x2A"sv},
    Signature{"%PDF"sv},     // PDF
    Signature{"ftyp"sv, 4},  // ISO base media: MP4, MOV, HEIC
    Signature{"moov"sv, 4},
    Signature{"mdat"sv, 4},
    Signature{"\x1A\x45\xDF\xA3"sv},  // Matroska, WebM
    Signature{"OggS"sv},              // Ogg
    Signature{"fLaC"sv},              // FLAC
    Signature{"ID3"sv},               // MP3 with a tag
    Signature{"\xFF\xFB"sv},          // MPEG audio frames
    Signature{"\xFF\xF3"sv},
    Signature{"\xFF\xF2"sv},
    Signature{"\xFF\xF1"sv},  // AAC (ADTS)
    Signature{"\xFF\xF9"sv},
    Signature{"\x30\x26\xB2\x75\x8E\x66\xCF\x11"sv},  // ASF: WMA, WMV
    Signature{"wOFF"sv},                              // web fonts
    Signature{"wOF2"sv},
    Signature{"\x00\x00\x01\xBA"sv},  // MPEG program stream
    Signature{"\x00\x00\x01\xB3"sv},  // MPEG video
    Signature{"TB1"sv},               // our own sealed blob
    Signature{"LZIP"sv},              // lzip
    Signature{"\x89LZO\x00\r\n\x1A\n"sv},  // lzop
    Signature{"\x1F\x9D"sv},                  // compress (.Z)
    Signature{"ustar"sv, 257},                // tar
};

// A zlib stream's two-byte header: deflate with a window of at most 32 KiB, no preset
// dictionary, and a check that makes the pair a multiple of 31.
bool ZlibHeader(base::ByteView d) {
  return d.size() >= 2 && (d[0] & 0x0F) == 8 && (d[0] >> 4) <= 7 && (d[1] & 0x20) == 0 &&
         ((d[0] << 8) | d[1]) % 31 == 0;
}

// The header of an lzma file (the format before xz): a properties byte in its range, a
// dictionary of 2^n or 3 * 2^n bytes, and a size that is unknown or plausible.
bool LzmaHeader(base::ByteView d) {
  if (d.size() < 13 || d[0] >= 9 * 5 * 5) return false;
  uint32_t dict = 0;
  for (size_t i = 4; i >= 1; --i) dict = (dict << 8) | d[i];
  const auto power_of_two = [](uint32_t n) { return n != 0 && (n & (n - 1)) == 0; };
  const bool dict_ok =
      dict >= 4096 && (power_of_two(dict) || (dict % 3 == 0 && power_of_two(dict / 3)));
  uint64_t size = 0;
  for (size_t i = 12; i >= 5; --i) size = (size << 8) | d[i];
  return dict_ok && (size == ~uint64_t{0} || size < (uint64_t{1} << 48));
}

constexpr size_t kMinScrambled = 1024;
constexpr size_t kEntropyWindow = 65536;
constexpr size_t kMaxExamples = 12;

// The extension of a file name, from its last dot, with the dot; "" without one.
std::string_view Extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

std::string_view WithoutExtension(std::string_view name) {
  return name.substr(0, name.size() - Extension(name).size());
}

}  // namespace

double Entropy(base::ByteView data) {
  if (data.empty()) return 0;
  std::array<size_t, 256> counts{};
  for (uint8_t b : data) ++counts[b];
  double bits = 0;
  const double n = static_cast<double>(data.size());
  for (size_t c : counts) {
    if (c == 0) continue;
    const double p = static_cast<double>(c) / n;
    bits -= p * std::log2(p);
  }
  return bits;
}

bool Packed(base::ByteView data) {
  const bool signed_format =
      std::any_of(kSignatures.begin(), kSignatures.end(), [&](const Signature& s) {
        return data.size() >= s.offset + s.bytes.size() &&
               std::memcmp(data.data() + s.offset, s.bytes.data(), s.bytes.size()) == 0;
      });
  return signed_format || ZlibHeader(data) || LzmaHeader(data);
}

bool Scrambled(base::ByteView data) {
  if (data.size() < kMinScrambled || Packed(data)) return false;
  const size_t n = std::min(data.size(), kEntropyWindow);
  constexpr double kLn2 = 0.6931471805599453;
  // Random data of n bytes falls short of 8 bits by about 255 / (2 n ln 2); allow for half as
  // much again and a little more.
  const double threshold = 8 - 382.5 / (2 * static_cast<double>(n) * kLn2) - 0.01;
  return Entropy(data.first(n)) >= threshold;
}

std::string Squash(std::string_view text) {
  std::string out;
  for (char c : LowerText(text)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
  }
  return out;
}

bool NoteName(std::string_view file_name) {
  const std::string_view ext = Extension(file_name);
  if (!NoteExts().contains(LowerText(ext))) return false;
  const std::string squashed = Squash(WithoutExtension(file_name));
  if (squashed.size() < 6) return false;
  const auto& fragments = NoteFragments();
  return std::any_of(fragments.begin(), fragments.end(),
                     [&](const std::string& f) { return squashed.find(f) != std::string::npos; });
}

std::string ExtOf(std::string_view path) {
  const std::string name = BaseOf(path);
  const std::string_view ext = Extension(name);
  return ext.empty() ? std::string() : LowerText(ext.substr(1));
}

std::string Count(int64_t n, std::string_view one, std::string_view many) {
  if (n == 1) return fmt::format("1 {}", one);
  return fmt::format("{} {}", n, many);
}

Detector::Detector(const ParentFiles* parent) : parent_(parent) {
  if (parent_ == nullptr) return;
  seen_.resize(parent_->Positions());
  for (uint32_t pos = 0; pos < parent_->Positions(); ++pos) {
    parent_dir_.insert(PathKey(ParentOf(parent_->At(pos).Key())));
  }
}

void Detector::File(std::string_view path, bool read, uint8_t look) {
  if (parent_ != nullptr) {
    if (const uint32_t old = parent_->FindPath(path); old != ParentFiles::kNone) {
      seen_[old] = true;
      if (!read) return;
      ++changed_;
      if (look == kLookScrambled && parent_->At(old).look == kLookPlain) {
        scrambled_.emplace_back(path);
      }
      return;
    }
  }
  if (!read) return;
  const std::string name = BaseOf(path);
  const std::string folder = PathKey(ParentOf(path));
  if (NoteName(name)) {
    notes_.emplace_back(path);
    note_dirs_.insert(folder);
  }
  if (RansomExts().contains(ExtOf(path))) known_ext_.emplace_back(path);
  if (parent_ == nullptr) return;
  new_by_dir_[folder].emplace_back(path);
  if (look == kLookScrambled) new_scr_.insert(PathKey(path));
  if (NoteExts().contains(LowerText(Extension(name))) && parent_dir_.contains(folder)) {
    const std::string lower = LowerText(name);
    same_sample_.try_emplace(lower, path);
    same_name_[lower].insert(folder);
  }
}

Detector::Replacements Detector::Replaced() const {
  Replacements out;
  if (parent_ == nullptr) return out;
  // By the folder of each key, the keys of the parent's files not met again.
  std::unordered_map<std::string, std::vector<std::string>> gone;
  for (uint32_t pos = 0; pos < parent_->Positions(); ++pos) {
    if (seen_[pos]) continue;
    std::string key = parent_->At(pos).Key();
    gone[PathKey(ParentOf(key))].push_back(std::move(key));
  }
  for (const auto& [folder, paths] : new_by_dir_) {
    const auto vanished = gone.find(folder);
    if (vanished == gone.end()) continue;
    std::unordered_set<std::string> names;
    std::unordered_set<std::string> stems;
    for (const std::string& key : vanished->second) {
      std::string name = LowerText(BaseOf(key));
      stems.emplace(WithoutExtension(name));
      names.insert(std::move(name));
    }
    size_t renamed = 0;
    std::vector<std::string> others;
    for (const auto& path : paths) {
      if (!new_scr_.contains(PathKey(path))) continue;
      const std::string name = LowerText(BaseOf(path));
      const std::string stem(WithoutExtension(name));
      if (names.contains(stem) || (stems.contains(stem) && !names.contains(name))) {
        out.renamed.push_back(path);
        ++renamed;
      } else {
        others.push_back(path);
      }
    }
    // Each file gone is replaced once: a folder that lost one file and gained a hundred
    // scrambled ones counts one.
    std::sort(others.begin(), others.end());
    const size_t left = vanished->second.size() - std::min(renamed, vanished->second.size());
    others.resize(std::min(others.size(), left));
    out.swapped.insert(out.swapped.end(), others.begin(), others.end());
  }
  std::sort(out.renamed.begin(), out.renamed.end());
  std::sort(out.swapped.begin(), out.swapped.end());
  return out;
}

std::optional<Alert> Detector::Verdict() const {
  const auto [renamed, swapped] = Replaced();
  const int64_t r = static_cast<int64_t>(renamed.size());
  const int64_t s = static_cast<int64_t>(scrambled_.size()) + r;
  // Files swapped for scrambled ones under other names count only beside notes or one file
  // dropped into many folders: alone they may be a user's own encrypted copies.
  const int64_t s_noted = s + static_cast<int64_t>(swapped.size());

  // The name dropped into the most folders; on a tie, the one whose sample sorts first.
  int64_t spread = 0;
  std::string sample;
  for (const auto& [name, folders] : same_name_) {
    const int64_t n = static_cast<int64_t>(folders.size());
    const std::string& path = same_sample_.at(name);
    if (n > spread || (n == spread && path < sample)) {
      spread = n;
      sample = path;
    }
  }

  const bool first = parent_ == nullptr;
  const auto notes = static_cast<int64_t>(notes_.size());
  const auto known = static_cast<int64_t>(known_ext_.size());
  const bool alarm =
      (s >= 20 && static_cast<double>(s) >= 0.3 * static_cast<double>(changed_ + r)) ||
      (s_noted >= 5 && (notes > 0 || spread >= 3)) ||
      (note_dirs_.size() >= 3 && (s_noted > 0 || known > 0 || first)) ||
      (spread >= 6 && s_noted > 0) ||
      (known >= 10 && (s > 0 || notes > 0 || (first && known >= 50))) || r >= 10;
  if (!alarm) return std::nullopt;

  Alert alert;
  alert.level = "ransomware";
  if (!scrambled_.empty()) {
    alert.reasons.push_back(Count(static_cast<int64_t>(scrambled_.size()),
                                  "file that was readable in the last backup is",
                                  "files that were readable in the last backup are") +
                            " now scrambled, as encrypted files are.");
  }
  if (r > 0) {
    alert.reasons.push_back(Count(r, "file was", "files were") +
                            " replaced by a scrambled copy with another extension.");
  }
  if (!swapped.empty()) {
    alert.reasons.push_back(Count(static_cast<int64_t>(swapped.size()), "file was", "files were") +
                            " replaced by a scrambled file under another name.");
  }
  if (notes > 0) {
    alert.reasons.push_back(Count(notes, "new file has", "new files have") +
                            " a ransom note's name (" + BaseOf(notes_.front()) + ").");
  } else if (spread >= 3) {
    alert.reasons.push_back(
        fmt::format("The same new file, {}, appeared in {} folders.", BaseOf(sample), spread));
  }
  if (known > 0) {
    alert.reasons.push_back(Count(known, "new file has", "new files have") +
                            " an extension ransomware uses (." + ExtOf(known_ext_.front()) + ").");
  }
  alert.scrambled = static_cast<int64_t>(scrambled_.size());
  alert.renamed = r;
  alert.notes = notes;
  std::unordered_set<std::string_view> listed;
  for (const auto* list : {&notes_, &renamed, &swapped, &scrambled_, &known_ext_}) {
    for (const auto& path : *list) {
      if (alert.examples.size() == kMaxExamples) break;
      if (listed.insert(path).second) alert.examples.push_back(path);
    }
  }
  return alert;
}

}  // namespace tarn::backup
