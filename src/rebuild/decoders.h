#ifndef CRAU_REBUILD_DECODERS_H_
#define CRAU_REBUILD_DECODERS_H_

// The xz and bzip2 decoders. Each is owned and used by one thread (a
// worker, an image's writer, or the thread that runs the extraction); a
// thread keeps its last output buffer for its next decoder, and, while a
// KeptDecoders lives on it, the memory of the last decoder of each kind.

#include <bzlib.h>
#include <lzma.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "rebuild/memory_sizes.h"
#include "rebuild/output_piece.h"

namespace crau {

// Decoders of one compressed stream each, fed the stored data in pieces.
// `feed` decodes one piece and returns false once the stream has ended;
// bytes after its end are ignored. Output goes to `sink` in pieces of
// kOutputPiece bytes as they fill; `flush` hands over the rest once the
// input is done. Input that stops before the stream ends simply yields less
// output. Data the decoder rejects throws SystemFailure
// "<where>: <decoder>: <error>".
class StreamDecoder {
 public:
  virtual ~StreamDecoder();
  virtual bool feed(std::span<const char> input, const OutputSink& sink) = 0;
  void flush(const OutputSink& sink);

 protected:
  StreamDecoder();
  std::size_t room() const { return kOutputPiece - pending_; }
  char* next_out() { return out_.get() + pending_; }
  void produced(std::size_t n) { pending_ += n; }

 private:
  std::unique_ptr<char[]> out_;
  std::size_t pending_ = 0;
};

// Lets go of the output buffer that this thread keeps for its next decoder,
// on a thread that will not decode again for a while.
void drop_kept_output();

// While one lives on a thread, the xz and bzip2 decoders that end on it
// keep their memory (the dictionary, the block's tables) for the next one
// of their kind, which sets up in it: for a run of small operations that
// costs far more than decoding them. The memory goes as it ends, so that a
// thread holds it only while it counts in the budget. One at a time per
// thread; an xz decoder that failed keeps nothing.
class KeptDecoders {
 public:
  KeptDecoders();
  ~KeptDecoders();
  KeptDecoders(const KeptDecoders&) = delete;
  KeptDecoders& operator=(const KeptDecoders&) = delete;
};

// xz and legacy lzma containers, recognised from the data, first stream
// only. Without `wait` there is no memory limit; with it, the decoder calls
// `wait` once before it grows past kDecoderMemoryShare, then has no limit.
// `use`, where given, hears what the decoder takes once its headers have
// told it (the dictionary, mostly), and again whenever that changes.
class XzDecoder final : public StreamDecoder {
 public:
  explicit XzDecoder(std::string where, WaitForMemory wait = nullptr,
                     MemoryUse use = nullptr);
  ~XzDecoder() override;
  XzDecoder(const XzDecoder&) = delete;
  XzDecoder& operator=(const XzDecoder&) = delete;

  bool feed(std::span<const char> input, const OutputSink& sink) override;

 private:
  std::string where_;
  WaitForMemory wait_;
  const MemoryUse use_;
  std::uint64_t told_ = 0;               // what use_ heard last
  std::unique_ptr<lzma_stream> stream_;  // kept by the thread, or fresh
  bool ended_ = false;
};

// bzip2, first stream only.
class Bzip2Decoder final : public StreamDecoder {
 public:
  explicit Bzip2Decoder(std::string where);
  ~Bzip2Decoder() override { BZ2_bzDecompressEnd(&stream_); }
  Bzip2Decoder(const Bzip2Decoder&) = delete;
  Bzip2Decoder& operator=(const Bzip2Decoder&) = delete;

  bool feed(std::span<const char> input, const OutputSink& sink) override;

 private:
  std::string where_;
  bz_stream stream_{};
  bool ended_ = false;
};

}  // namespace crau

#endif  // CRAU_REBUILD_DECODERS_H_
