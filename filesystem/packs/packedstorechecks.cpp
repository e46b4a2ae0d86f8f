// The packed-store checks of the file-system interface: every mounted store's
// tree and table hashes, recomputation of its chunk hashes, registration of them
// with the file tracker, and single-chunk queries.
#include <cstring>

#include "core/basefilesystem.h"
#include "packs/packedstore.h"
#include "rung0/dbg.h"
#include "rung1/strtools.h"

// Both methods walk a snapshot of the search paths and skip entries that have no packed store. The
// first works through each store in a fixed order: it reports hash mismatches, optionally empties
// the chunk-hash table, rehashes the archives if the table is empty, and then either registers the
// records or prints a summary. Mismatches are only printed, so a bad store does not stop the loop.
// The second answers from the stored records alone and hashes nothing.
void CBaseFileSystem::CheckPackedStoreHashes(bool registerWithTracker, bool recompute) {
  for (const CSearchPathEntry& entry : SnapshotSearchPaths()) {  // the copies hold their stores
    CPackedStoreRefCount* store = entry.PackedStore();
    if (!store) continue;
    if (!store->TreeHashMatches()) Msg("QPK dir file hash does not match. File corrupted or modified.\n");
    if (!store->ChunkHashTableMatches()) Msg("QPK chunk hash hash does not match. File corrupted or modified.\n");

    std::vector<PackedStoreChunkHash_t> old;
    if (recompute) {
      Msg("No QPK Errors occured loading files.\n");
      Msg("Recomputing all QPK file hashes.\n");
      // Taking the table leaves the store's own one empty, which is what makes the check below
      // rehash the archives. With 40 stored records, d becomes 40; without recompute, d stays 0
      // and a filled table is left alone.
      old = store->TakeChunkHashes();
    }
    const size_t d = old.size();
    int failures = 0;
    if (store->ChunkHashes().empty()) {
      if (d == 0) Msg("File hash information not found: Hashing all QPK files for pure server operation.\n");
      store->HashAllArchives();
      if (d != 0) {
        const std::vector<PackedStoreChunkHash_t> fresh = store->ChunkHashes();
        // Records are compared by position, so equal counts are required before d records are read
        // from both arrays.
        if (fresh.size() == d) {
          if (memcmp(fresh.data(), old.data(), d * sizeof(PackedStoreChunkHash_t)) != 0) {
            Msg("QPK hashes do not match. QPK content may be corrupt.\n");
            for (size_t i = 0; i < d; ++i) {
              if (memcmp(fresh[i].md5, old[i].md5, sizeof(old[i].md5)) == 0) continue;
              Msg("QPK hash for file %d failure at offset %x.\n", old[i].archiveIndex, old[i].offset);
              ++failures;
            }
          }
        } else {
          Msg("QPK hash count does not match. QPK content may be corrupt.\n");
        }
      }
    }

    // Fetched after any rehash, so the tracker receives the new hashes, not the old ones.
    const std::vector<PackedStoreChunkHash_t> records = store->ChunkHashes();
    const int count = static_cast<int>(records.size());
    if (registerWithTracker) {
      Msg("Loaded %d QPK file hashes from %s for pure server operation.\n", count, store->FullPath());
      for (const PackedStoreChunkHash_t& r : records)
        m_tracker.AddPackedStoreBlockHash(store, store->PackId(), r.archiveIndex, r.offset, r.length, r.md5);
    } else if (failures) {
      Msg("File hashes checked. %d matches. %d failures.\n", count, failures);
    } else if (d == records.size()) {
      Msg("File hashes checked. %d matches. no failures.\n", count);
    } else {
      Msg("File hashes checked. %d matches. %d failures.\n", count, 0);
    }
  }
}

bool CBaseFileSystem::CheckPackedStoreChunkHash(int packId, int archiveIndex, int offset, const uint8_t* md5) {
  if (!md5) return false;
  for (const CSearchPathEntry& entry : SnapshotSearchPaths()) {
    CPackedStoreRefCount* store = entry.PackedStore();
    if (!store || store->PackId() != packId) continue;
    PackedStoreChunkHash_t record;
    // A store without this record settles nothing, so the search goes on; the first one that has
    // it decides the result.
    if (!store->FindChunkHash(archiveIndex, static_cast<uint32_t>(offset), &record)) continue;
    if (memcmp(record.md5, md5, sizeof(record.md5)) == 0) return true;
    // 16 bytes give 32 hex digits plus the terminator, hence 33.
    char given[33], stored[33], archive[QPK_MAX_PATH];
    Q_BytesToHex(md5, 16, given, sizeof(given));
    Q_BytesToHex(record.md5, 16, stored, sizeof(stored));
    store->ComposeArchiveName(archiveIndex, archive, sizeof(archive));
    Msg("File %s offset %x hash %s does not match ( should be %s ) \n", archive, static_cast<unsigned>(offset), given,
        stored);
    return false;
  }
  // An unknown pack or chunk also yields false, but without a message.
  return false;
}
