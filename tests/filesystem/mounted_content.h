// Content of every kind of search path, with bytes known to the test: a directory
// of loose files, a directory whose numbered zips hold files, a map whose
// embedded zip carries a preload section (plain and LZMA-compressed leading
// bytes), and a packed store over several archives with preload bytes. Every kind
// holds its own names, so a name is found in exactly one search path.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/test_files.h"
#include "filesystem/ifilesystem.h"
#include "qpkwriter.h"
#include "zip/zip_test_util.h"

namespace mounted_content {

enum Kind { kLoose, kZipped, kMap, kStored, kKindCount };

constexpr int kFilesPerKind = 6;
// Path IDs, one per kind, so that each kind can be dropped by itself. Map packs
// are listed under "GAME".
inline const char* PathIdOf(Kind kind) {
  static const char* const ids[] = {"LOOSE", "ZIPPED", "GAME", "STORED"};
  return ids[kind];
}

inline std::string NameOf(Kind kind, int file) {
  static const char* const dirs[] = {"loose", "zipped", "mapdata", "stored"};
  return std::string(dirs[kind]) + "/f" + std::to_string(file) + ".bin";
}

// Sizes from a few bytes to past a MiB block boundary of the store's read cache.
inline std::string DataOf(Kind kind, int file) {
  static const size_t sizes[kFilesPerKind] = {7, 300, 4096, 20000, 70001, 1100000};
  return zip_test::PatternBytes(sizes[file] + static_cast<size_t>(kind) * 13, static_cast<unsigned>(kind * 100 + file));
}

// DataOf, made once per process (the workers compare against it on every read).
inline const std::string& ExpectedData(Kind kind, int file) {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> data;
    for (int k = 0; k < kKindCount; ++k)
      for (int f = 0; f < kFilesPerKind; ++f) data.push_back(DataOf(static_cast<Kind>(k), f));
    return data;
  }();
  return all[static_cast<size_t>(kind) * kFilesPerKind + static_cast<size_t>(file)];
}

class CMountedContent {
 public:
  // Writes everything below root (an existing directory, '/' separators).
  explicit CMountedContent(const std::string& root) : m_root(root) {
    for (int f = 0; f < kFilesPerKind; ++f) Write("loose/" + NameOf(kLoose, f), DataOf(kLoose, f));

    // Two numbered zips, the files split between them.
    for (int z = 0; z < 2; ++z) {
      zip_test::ZipLayout layout;
      for (int f = z; f < kFilesPerKind; f += 2) layout.entries.push_back(zip_test::Entry(NameOf(kZipped, f), DataOf(kZipped, f)));
      Write("zipdir/zip" + std::to_string(z) + ".zip", zip_test::BuildZip(layout));
    }

    // The map's zip: the preload section is record 0, so file f is record f + 1.
    zip_test::ZipLayout mapZip;
    std::vector<zip_test::PreloadItem> preload;
    for (int f = 0; f < kFilesPerKind; ++f) {
      const std::string data = DataOf(kMap, f);
      mapZip.entries.push_back(zip_test::Entry(NameOf(kMap, f), data));
      const uint32_t record = static_cast<uint32_t>(f + 1);
      if (f % 3 == 1) preload.push_back({record, data.substr(0, 64)});
      if (f % 3 == 2) preload.push_back({record, zip_test::LzmaBlock(data.substr(0, 1000))});
    }
    zip_test::MapLayout map;
    map.zip = zip_test::BuildZip(zip_test::WithPreload(mapZip, preload));
    Write("maps/stress.bsp", zip_test::BuildMap(map));

    CQpkWriter writer;
    std::string error;
    for (int f = 0; f < kFilesPerKind; ++f) writer.AddData(NameOf(kStored, f), DataOf(kStored, f), &error);
    QpkWriterOptions options;
    options.maxArchiveSize = 1 << 20;
    options.preloadBytes = 16;
    QpkWriteResult result;
    std::filesystem::create_directories(m_root + "/store");
    m_storeWritten = writer.Write(m_root + "/store/pak01", options, &result, &error);
  }

  bool StoreWritten() const { return m_storeWritten; }

  // What InsertSearchPath takes for each kind (the zip directory mounts its zips).
  std::string MountPath(Kind kind) const {
    switch (kind) {
      case kLoose: return m_root + "/loose";
      case kZipped: return m_root + "/zipdir";
      case kMap: return m_root + "/maps/stress.bsp";
      default: return m_root + "/store/pak01_dir.qpk";
    }
  }
  // The container part of an absolute "container\inner" name, where there is one.
  std::string ContainerOf(Kind kind) const {
    if (kind == kZipped) return m_root + "/zipdir/zip0.zip";  // holds the even files
    if (kind == kStored) return m_root + "/store/pak01.qpk";
    return "";
  }

  void Mount(IFileSystem* fs, Kind kind) const {
    fs->InsertSearchPath(MountPath(kind).c_str(), PathIdOf(kind), PATH_ADD_TO_TAIL);
  }
  void Unmount(IFileSystem* fs, Kind kind) const {
    if (kind == kStored)
      fs->DropSearchPathsById(PathIdOf(kind));  // a store's path text is its path ID
    else
      fs->DropSearchPath(MountPath(kind).c_str(), PathIdOf(kind));
  }
  void MountAll(IFileSystem* fs) const {
    for (int k = 0; k < kKindCount; ++k) Mount(fs, static_cast<Kind>(k));
  }

 private:
  void Write(const std::string& relative, const std::string& bytes) const {
    test_files::WriteFile(m_root + "/" + relative, bytes);
  }

  std::string m_root;
  bool m_storeWritten = false;
};

// Reads the rest of an open file in pieces of `piece` bytes.
inline std::string ReadRest(IFileSystem* fs, FsFileHandle_t file, int piece) {
  std::string out;
  std::vector<char> buffer(static_cast<size_t>(piece));
  for (;;) {
    const int n = fs->Read(buffer.data(), piece, file);
    if (n <= 0) break;
    out.append(buffer.data(), static_cast<size_t>(n));
  }
  return out;
}

}  // namespace mounted_content
