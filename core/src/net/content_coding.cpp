#include "net/content_coding.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include "base/ascii.h"

namespace vexmoril::net {

namespace {

enum class Coding { Gzip, Deflate, Brotli, Zstd };

std::string_view name_of(Coding coding) {
  switch (coding) {
    case Coding::Gzip: return "gzip";
    case Coding::Deflate: return "deflate";
    case Coding::Brotli: return "br";
    case Coding::Zstd: return "zstd";
  }
  return "";
}

constexpr std::size_t kChunk = 16 * 1024;
constexpr const char* kEndsEarly = "the compressed data ends early";

constexpr int kZlibWindow = 15;
constexpr int kGzipWindow = 16 + kZlibWindow;  // zlib's switch for the gzip wrapper
constexpr int kRawWindow = -kZlibWindow;

// The codings in the order they were applied; none when one is unknown.
std::optional<std::vector<Coding>> codings_of(std::string_view list) {
  std::vector<Coding> codings;
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string name = to_lower_ascii(trim_ascii_space(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (name.empty() || name == "identity") continue;
    if (name == "gzip" || name == "x-gzip") {
      codings.push_back(Coding::Gzip);
    } else if (name == "deflate") {
      codings.push_back(Coding::Deflate);
    } else if (name == "br") {
      codings.push_back(Coding::Brotli);
    } else if (name == "zstd") {
      codings.push_back(Coding::Zstd);
    } else {
      return std::nullopt;
    }
  }
  return codings;
}

bool starts_gzip_member(std::string_view data) {
  return data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0x1f &&
         static_cast<unsigned char>(data[1]) == 0x8b;
}

using Failure = ContentDecodeError::Kind;

// Why one decoding stopped.
struct Stop {
  Failure kind;
  std::string detail;
};

Stop invalid(std::string detail) { return Stop{Failure::InvalidData, std::move(detail)}; }

// The decoded text, which never grows beyond its limit.
class BoundedOutput {
 public:
  BoundedOutput(std::string& text, std::size_t limit) : text_(text), limit_(limit) {}

  // False, with nothing added, when the bytes would not fit.
  bool append(const void* data, std::size_t size) {
    if (size > limit_ - text_.size()) return false;
    text_.append(static_cast<const char*>(data), size);
    return true;
  }

 private:
  std::string& text_;
  std::size_t limit_;
};

// The decoders' states are freed however decoding ends, a throwing append included.
class ZlibStream {
 public:
  ZlibStream() = default;
  ~ZlibStream() {
    if (initialised_) inflateEnd(&stream_);
  }
  ZlibStream(const ZlibStream&) = delete;
  ZlibStream& operator=(const ZlibStream&) = delete;

  bool init(int window_bits) { return initialised_ = inflateInit2(&stream_, window_bits) == Z_OK; }
  z_stream* operator->() { return &stream_; }
  z_stream* get() { return &stream_; }

 private:
  z_stream stream_{};
  bool initialised_ = false;
};

struct BrotliDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

struct ZstdDeleter {
  void operator()(ZSTD_DStream* stream) const { ZSTD_freeDStream(stream); }
};

// Inflates the whole of `input` into `out`, a piece at a time.
// Concatenated gzip members are all read; bytes after the last one are ignored.
std::optional<Stop> inflate_all(std::string_view input, int window_bits, BoundedOutput out) {
  ZlibStream stream;
  if (!stream.init(window_bits)) return invalid("out of memory");
  std::array<unsigned char, kChunk> chunk;
  for (;;) {
    if (stream->avail_in == 0 && !input.empty()) {
      const auto size = std::min<std::size_t>(input.size(), std::numeric_limits<uInt>::max());
      stream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
      stream->avail_in = static_cast<uInt>(size);
      input.remove_prefix(size);
    }
    stream->next_out = chunk.data();
    stream->avail_out = static_cast<uInt>(chunk.size());
    const int code = inflate(stream.get(), Z_NO_FLUSH);
    if (!out.append(chunk.data(), chunk.size() - stream->avail_out)) return Stop{Failure::TooLarge, {}};
    if (code == Z_STREAM_END) {
      const std::string_view rest =
          stream->avail_in > 0
              ? std::string_view(reinterpret_cast<const char*>(stream->next_in), stream->avail_in)
              : input;
      if (window_bits != kGzipWindow || !starts_gzip_member(rest)) return std::nullopt;
      inflateReset(stream.get());
      continue;
    }
    if (code == Z_OK) continue;
    if (code == Z_BUF_ERROR && stream->avail_in == 0 && input.empty()) return invalid(kEndsEarly);
    return invalid(stream->msg != nullptr ? stream->msg : "invalid compressed data");
  }
}

std::optional<Stop> unbrotli_all(std::string_view input, BoundedOutput out) {
  const std::unique_ptr<BrotliDecoderState, BrotliDeleter> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (state == nullptr) return invalid("out of memory");
  std::size_t available_in = input.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(input.data());
  std::array<std::uint8_t, kChunk> chunk;
  BrotliDecoderResult result;
  do {
    std::size_t available_out = chunk.size();
    std::uint8_t* next_out = chunk.data();
    result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    if (!out.append(chunk.data(), chunk.size() - available_out)) return Stop{Failure::TooLarge, {}};
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return invalid(kEndsEarly);
  if (result == BROTLI_DECODER_RESULT_ERROR) {
    return invalid(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
  }
  return std::nullopt;
}

// Every frame of `input`, one after the other. A frame has ended when the
// decoder says so (a result of 0); output that fills the piece exactly says
// nothing either way.
std::optional<Stop> unzstd_all(std::string_view input, BoundedOutput out) {
  const std::unique_ptr<ZSTD_DStream, ZstdDeleter> stream(ZSTD_createDStream());
  if (stream == nullptr) return invalid("out of memory");
  ZSTD_initDStream(stream.get());
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  std::array<char, kChunk> chunk;
  for (;;) {
    ZSTD_outBuffer chunk_out{chunk.data(), chunk.size(), 0};
    const std::size_t code = ZSTD_decompressStream(stream.get(), &chunk_out, &in);
    if (ZSTD_isError(code)) return invalid(ZSTD_getErrorName(code));
    if (!out.append(chunk.data(), chunk_out.pos)) return Stop{Failure::TooLarge, {}};
    const bool frame_ended = code == 0;
    if (frame_ended && in.pos == in.size) return std::nullopt;
    // A full piece may have more behind it; unread input holds more frames
    // or the rest of this one.
    if (frame_ended || chunk_out.pos == chunk_out.size || in.pos < in.size) continue;
    return invalid(kEndsEarly);
  }
}

// Decodes `input` into `text`.
std::optional<Stop> decode(Coding coding, std::string_view input, std::string& text,
                           std::size_t limit) {
  switch (coding) {
    case Coding::Gzip:
      return inflate_all(input, kGzipWindow, {text, limit});
    case Coding::Deflate: {
      auto stop = inflate_all(input, kZlibWindow, {text, limit});
      if (!stop || stop->kind == Failure::TooLarge) return stop;
      // Some servers send raw deflate data under this name.
      text.clear();
      auto raw = inflate_all(input, kRawWindow, {text, limit});
      if (!raw || raw->kind == Failure::TooLarge) return raw;
      return stop;
    }
    case Coding::Brotli:
      return unbrotli_all(input, {text, limit});
    case Coding::Zstd:
      return unzstd_all(input, {text, limit});
  }
  return std::nullopt;
}

}  // namespace

std::optional<ContentDecodeError> decode_content(std::string_view content_encoding,
                                                 std::string& body, std::size_t limit) {
  const auto codings = codings_of(content_encoding);
  if (!codings || codings->empty() || body.empty()) return std::nullopt;
  // Each coding's input is the text the one before it gave; the body itself
  // changes only once all are undone.
  std::string decoded;
  for (auto coding = codings->rbegin(); coding != codings->rend(); ++coding) {
    std::string text;
    const std::string_view input = coding == codings->rbegin() ? std::string_view(body) : decoded;
    if (auto stop = decode(*coding, input, text, limit)) {
      return ContentDecodeError{stop->kind, std::string(name_of(*coding)), std::move(stop->detail)};
    }
    decoded = std::move(text);
  }
  body = std::move(decoded);
  return std::nullopt;
}

}  // namespace vexmoril::net
