#include "net/content_coding.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include <brotli/decode.h>
#include <fmt/format.h>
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

// Inflates the whole of `input` into `out`; the error text when it fails.
// Concatenated gzip members are all read; bytes after the last one are ignored.
std::optional<std::string> inflate_all(std::string_view input, int window_bits, std::string& out) {
  z_stream stream{};
  if (inflateInit2(&stream, window_bits) != Z_OK) return "out of memory";
  std::array<unsigned char, kChunk> chunk;
  std::optional<std::string> error;
  for (;;) {
    if (stream.avail_in == 0 && !input.empty()) {
      const auto size = std::min<std::size_t>(input.size(), std::numeric_limits<uInt>::max());
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
      stream.avail_in = static_cast<uInt>(size);
      input.remove_prefix(size);
    }
    stream.next_out = chunk.data();
    stream.avail_out = static_cast<uInt>(chunk.size());
    const int code = inflate(&stream, Z_NO_FLUSH);
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - stream.avail_out);
    if (code == Z_STREAM_END) {
      const std::string_view rest =
          stream.avail_in > 0
              ? std::string_view(reinterpret_cast<const char*>(stream.next_in), stream.avail_in)
              : input;
      if (window_bits != kGzipWindow || !starts_gzip_member(rest)) break;
      inflateReset(&stream);
      continue;
    }
    if (code == Z_OK) continue;
    if (code == Z_BUF_ERROR && stream.avail_in == 0 && input.empty()) {
      error = kEndsEarly;
    } else {
      error = stream.msg != nullptr ? stream.msg : "invalid compressed data";
    }
    break;
  }
  inflateEnd(&stream);
  return error;
}

std::optional<std::string> unbrotli_all(std::string_view input, std::string& out) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return "out of memory";
  std::size_t available_in = input.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(input.data());
  std::array<std::uint8_t, kChunk> chunk;
  BrotliDecoderResult result;
  do {
    std::size_t available_out = chunk.size();
    std::uint8_t* next_out = chunk.data();
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  std::optional<std::string> error;
  if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
    error = kEndsEarly;
  } else if (result == BROTLI_DECODER_RESULT_ERROR) {
    error = BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state));
  }
  BrotliDecoderDestroyInstance(state);
  return error;
}

// Every frame of `input`, one after the other.
std::optional<std::string> unzstd_all(std::string_view input, std::string& out) {
  ZSTD_DStream* stream = ZSTD_createDStream();
  if (stream == nullptr) return "out of memory";
  ZSTD_initDStream(stream);
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  std::array<char, kChunk> chunk;
  std::optional<std::string> error;
  for (;;) {
    ZSTD_outBuffer chunk_out{chunk.data(), chunk.size(), 0};
    const std::size_t code = ZSTD_decompressStream(stream, &chunk_out, &in);
    if (ZSTD_isError(code)) {
      error = ZSTD_getErrorName(code);
      break;
    }
    out.append(chunk.data(), chunk_out.pos);
    if (in.pos < in.size || chunk_out.pos == chunk_out.size) continue;
    if (code != 0) error = kEndsEarly;
    break;
  }
  ZSTD_freeDStream(stream);
  return error;
}

std::optional<std::string> decode(Coding coding, std::string& body) {
  std::string out;
  switch (coding) {
    case Coding::Gzip:
      if (auto error = inflate_all(body, kGzipWindow, out)) return error;
      break;
    case Coding::Deflate:
      if (auto error = inflate_all(body, kZlibWindow, out)) {
        // Some servers send raw deflate data under this name.
        out.clear();
        if (inflate_all(body, kRawWindow, out)) return error;
      }
      break;
    case Coding::Brotli:
      if (auto error = unbrotli_all(body, out)) return error;
      break;
    case Coding::Zstd:
      if (auto error = unzstd_all(body, out)) return error;
      break;
  }
  body = std::move(out);
  return std::nullopt;
}

}  // namespace

std::optional<IoError> decode_content(std::string_view content_encoding, std::string& body) {
  const auto codings = codings_of(content_encoding);
  if (!codings || body.empty()) return std::nullopt;
  for (auto coding = codings->rbegin(); coding != codings->rend(); ++coding) {
    if (auto error = decode(*coding, body)) {
      return IoError{IoErrorKind::InvalidData,
                     fmt::format("could not decode the {} reply body: {}", name_of(*coding), *error)};
    }
  }
  return std::nullopt;
}

}  // namespace vexmoril::net
