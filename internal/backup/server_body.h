// A request body of the store service. While it arrives it is written to a temporary file of
// the base folder, not held in memory, so that unfinished uploads cost the process nothing and
// leave nothing behind once their callers hang up (the file has no name: it goes when it is
// closed, and with a process that ended); once whole, it is mapped for the route to read.
//
// Thread-safety: a value of one task.
#pragma once

#include <cstddef>
#include <string>

#include "internal/base/encoding.h"
#include "internal/base/error.h"

namespace tarn::backup {

class StoreBody {
 public:
  StoreBody() = default;
  // A body held in memory, as a request made without a connection carries it.
  explicit StoreBody(base::Bytes bytes) : bytes_(std::move(bytes)) {}
  StoreBody(StoreBody&& o) noexcept;
  StoreBody& operator=(StoreBody&& o) noexcept;
  ~StoreBody();

  base::ByteView View() const;

  // Where a body is written while it arrives.
  class Spool {
   public:
    // An unnamed file in `folder`.
    static base::Result<Spool> Create(const std::string& folder);
    Spool(Spool&& o) noexcept;
    Spool& operator=(Spool&& o) = delete;
    ~Spool();

    base::Result<void> Append(base::ByteView data);
    // The body written so far, mapped; the spool is empty after.
    base::Result<StoreBody> Finish();

   private:
    explicit Spool(int fd) : fd_(fd) {}
    int fd_ = -1;
    size_t size_ = 0;
  };

 private:
  StoreBody(const void* map, size_t size) : map_(map), map_size_(size) {}
  void Unmap();

  base::Bytes bytes_;
  const void* map_ = nullptr;
  size_t map_size_ = 0;
};

}  // namespace tarn::backup
