#include "rebuild/decoders.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "base/failure.h"
#include "rebuild/fault_injection.h"

namespace crau {
namespace {

const char* lzma_error_text(lzma_ret ret) {
  switch (ret) {
    case LZMA_MEM_ERROR:
      return "cannot allocate memory";
    case LZMA_FORMAT_ERROR:
      return "data is not in the xz or lzma format";
    case LZMA_OPTIONS_ERROR:
      return "unsupported compression options";
    case LZMA_DATA_ERROR:
      return "compressed data is corrupt";
    default:
      return "internal decoder error";
  }
}

const char* bzip2_error_text(int ret) {
  switch (ret) {
    case BZ_MEM_ERROR:
      return "cannot allocate memory";
    case BZ_DATA_ERROR_MAGIC:
      return "data is not in the bzip2 format";
    case BZ_DATA_ERROR:
      return "compressed data is corrupt";
    default:
      return "internal decoder error";
  }
}

// The output buffer of the last decoder that ended on this thread, for the
// next one: a fresh one for every operation costs its pages' faults anew.
thread_local std::unique_ptr<char[]> spare_output;

// What this thread keeps of its decoders while a KeptDecoders lives on it:
// its last xz stream, set up again for the next, and the blocks that
// bzip2 decoders allocated, by size, for the next to take.
struct KeptBlock {
  void* block = nullptr;
  std::size_t size = 0;
  bool in_use = false;
};
struct Kept {
  bool on = false;
  std::unique_ptr<lzma_stream> xz;
  // A bzip2 decoder allocates its state and its block's tables.
  std::array<KeptBlock, 4> blocks;
};
thread_local Kept kept;

void* bzip2_alloc(void* /*opaque*/, int items, int size) {
  if (items < 0 || size < 0 ||
      (size != 0 && static_cast<std::size_t>(items) >
                        SIZE_MAX / static_cast<std::size_t>(size))) {
    return nullptr;
  }
  const std::size_t bytes =
      static_cast<std::size_t>(items) * static_cast<std::size_t>(size);
  if (kept.on) {
    for (KeptBlock& kept_block : kept.blocks) {
      if (kept_block.block != nullptr && !kept_block.in_use &&
          kept_block.size == bytes) {
        kept_block.in_use = true;
        return kept_block.block;
      }
    }
  }
  void* const block = std::malloc(bytes);
  if (block != nullptr && kept.on) {
    for (KeptBlock& kept_block : kept.blocks) {
      if (kept_block.block == nullptr) {
        kept_block = {block, bytes, true};
        break;
      }
    }
  }
  return block;
}

void bzip2_free(void* /*opaque*/, void* block) {
  for (KeptBlock& kept_block : kept.blocks) {
    if (kept_block.block != block) continue;
    if (kept.on) {
      kept_block.in_use = false;
      return;
    }
    kept_block = {};
    break;
  }
  std::free(block);
}

// A decoder that could not have its memory is out of memory, as an
// allocation that fails is: the run may retry it with less beside it.
bool memory_fault(const std::string& where) {
  const InjectedFaults* faults = injected_faults();
  return faults != nullptr && faults->decoder_memory &&
         faults->decoder_memory(where);
}

[[noreturn]] void fail(const std::string& what, bool out_of_memory) {
  if (out_of_memory) throw OutOfMemory(what);
  throw SystemFailure(what);
}

}  // namespace

void drop_kept_output() { spare_output.reset(); }

KeptDecoders::KeptDecoders() { kept.on = true; }

KeptDecoders::~KeptDecoders() {
  kept.on = false;
  if (kept.xz) lzma_end(kept.xz.get());
  kept.xz.reset();
  for (KeptBlock& kept_block : kept.blocks) {
    if (kept_block.block == nullptr || kept_block.in_use) continue;
    std::free(kept_block.block);
    kept_block = {};
  }
}

StreamDecoder::StreamDecoder()
    : out_(spare_output ? std::move(spare_output)
                        : std::unique_ptr<char[]>(new char[kOutputPiece])) {}

StreamDecoder::~StreamDecoder() {
  if (!spare_output) spare_output = std::move(out_);
}

void StreamDecoder::flush(const OutputSink& sink) {
  if (pending_ > 0) sink(std::span<const char>(out_.get(), pending_));
  pending_ = 0;
}

XzDecoder::XzDecoder(std::string where, WaitForMemory wait, MemoryUse use)
    : where_(std::move(where)),
      wait_(std::move(wait)),
      use_(std::move(use)),
      stream_(kept.on && kept.xz ? std::move(kept.xz)
                                 : std::make_unique<lzma_stream>()) {
  // A fresh lzma_stream is all zeros, as LZMA_STREAM_INIT; a kept one is
  // set up again in the memory it has.
  const lzma_ret ret =
      memory_fault(where_)
          ? LZMA_MEM_ERROR
          : lzma_auto_decoder(stream_.get(),
                              wait_ ? kDecoderMemoryShare
                                    : std::numeric_limits<std::uint64_t>::max(),
                              0);
  if (ret != LZMA_OK) {
    fail(where_ + ": xz decoder: " + lzma_error_text(ret),
         ret == LZMA_MEM_ERROR);
  }
}

XzDecoder::~XzDecoder() {
  if (ended_ && kept.on && !kept.xz) {
    kept.xz = std::move(stream_);
  } else {
    lzma_end(stream_.get());
  }
}

bool XzDecoder::feed(std::span<const char> input, const OutputSink& sink) {
  if (ended_) return false;
  stream_->next_in = reinterpret_cast<const std::uint8_t*>(input.data());
  stream_->avail_in = input.size();
  for (;;) {
    const std::size_t room_before = room();
    stream_->next_out = reinterpret_cast<std::uint8_t*>(next_out());
    stream_->avail_out = room_before;
    const lzma_ret ret = lzma_code(stream_.get(), LZMA_RUN);
    produced(room_before - stream_->avail_out);
    if (use_) {
      const std::uint64_t taken = lzma_memusage(stream_.get());
      if (taken != told_) use_(told_ = taken);
    }
    if (ret == LZMA_STREAM_END) {
      ended_ = true;
      return false;
    }
    // LZMA_BUF_ERROR says only that no progress was possible: the input ran
    // out inside the stream, which is not a failure.
    if (ret == LZMA_BUF_ERROR) return true;
    if (ret == LZMA_MEMLIMIT_ERROR && wait_) {
      wait_();
      wait_ = nullptr;
      lzma_memlimit_set(stream_.get(),
                        std::numeric_limits<std::uint64_t>::max());
      continue;
    }
    if (ret != LZMA_OK) {
      fail(where_ + ": xz decoder: " + lzma_error_text(ret),
           ret == LZMA_MEM_ERROR);
    }
    if (room() == 0) {
      flush(sink);
    } else if (stream_->avail_in == 0) {
      return true;
    }
  }
}

Bzip2Decoder::Bzip2Decoder(std::string where) : where_(std::move(where)) {
  stream_.bzalloc = bzip2_alloc;
  stream_.bzfree = bzip2_free;
  const int ret = memory_fault(where_) ? BZ_MEM_ERROR
                                       : BZ2_bzDecompressInit(&stream_, 0, 0);
  if (ret != BZ_OK) {
    fail(where_ + ": bzip2 decoder: " + bzip2_error_text(ret),
         ret == BZ_MEM_ERROR);
  }
}

bool Bzip2Decoder::feed(std::span<const char> input, const OutputSink& sink) {
  if (ended_) return false;
  std::size_t offset = 0;
  for (;;) {
    // bz_stream counts in unsigned int; hand the input over in slices.
    if (stream_.avail_in == 0 && offset < input.size()) {
      const std::size_t slice = std::min<std::size_t>(
          input.size() - offset, std::numeric_limits<unsigned int>::max());
      stream_.next_in = const_cast<char*>(input.data() + offset);
      stream_.avail_in = static_cast<unsigned int>(slice);
      offset += slice;
    }
    const std::size_t room_before = room();
    const unsigned int in_before = stream_.avail_in;
    stream_.next_out = next_out();
    stream_.avail_out = static_cast<unsigned int>(room_before);
    const int ret = BZ2_bzDecompress(&stream_);
    if (ret != BZ_OK && ret != BZ_STREAM_END) {
      fail(where_ + ": bzip2 decoder: " + bzip2_error_text(ret),
           ret == BZ_MEM_ERROR);
    }
    produced(room_before - stream_.avail_out);
    if (ret == BZ_STREAM_END) {
      ended_ = true;
      return false;
    }
    if (room() == 0) {
      flush(sink);
    } else if (stream_.avail_in == 0 && offset == input.size()) {
      return true;
    } else if (stream_.avail_in == in_before &&
               stream_.avail_out == room_before) {
      return true;  // no progress with input and room: nothing more to get
    }
  }
}

}  // namespace crau
