// CPackedStoreRefCount: a packed store (directory file plus numbered archives)
// mounted as a search path. Reference counted like packs.
#pragma once

#include <string>

#include "rung1/refcount.h"

class CPackedStoreRefCount : public CRefCounted<CRefCountServiceBase<1, CRefMT>> {
 public:
  // The store's absolute path without "_dir" and extension ('\\' separators).
  virtual const char* FullPath() const = 0;

 protected:
  ~CPackedStoreRefCount() override = default;
};

// Opens the packed store at an absolute path; null while no packed-store reader is
// built in, or when the store cannot be loaded.
CPackedStoreRefCount* OpenPackedStore(const char* absolutePath);
