#include "dxtrade/ws/frame_parser.h"

#include <algorithm>
#include <cstddef>

#include "base/utf8.h"
#include "domain/debug.h"
#include "platform/per_thread.h"
#include "domain/json_fields.h"
#include "dxtrade/ws/dispatcher.h"

namespace vexmoril::dxtrade {

namespace {

constexpr std::size_t kTrackingIdLength = 36;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_length_prefix(std::string_view piece) {
  return std::all_of(piece.begin(), piece.end(), is_ascii_digit);
}

// Only the length and the alphabet count, not where the dashes stand.
bool has_tracking_id_form(std::string_view piece) {
  return piece.size() == kTrackingIdLength &&
         std::all_of(piece.begin(), piece.end(), [](char c) {
           return c == '-' || is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::size_t char_count(std::string_view text) {
  // Every byte that does not continue a UTF-8 sequence starts a character.
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// The envelope borrows its accountId and body from the reader's document,
// which stays valid until the next piece is read on this thread.
json::TextReader& envelope_reader() {
  struct EnvelopeReader;
  return per_thread<json::TextReader, EnvelopeReader>();
}

// With `padded`, readable bytes follow the piece: the rest of its frame, then
// the frame's own padding.
void read_piece(std::string_view piece, bool padded, ParsedFrame& frame) {
  auto envelope = padded ? read_padded_ws_envelope(envelope_reader(), piece)
                         : read_ws_envelope(envelope_reader(), piece);
  if (!envelope) {
    if (piece.find('{') != std::string_view::npos) {
      debug_println("[ws] Failed to parse envelope: {} | raw: {}", envelope.error().message,
                    truncate_chars(piece, 300));
    } else {
      debug_println("[ws] Non-JSON frame part ({} chars): {}", char_count(piece),
                    truncate_chars(piece, 200));
    }
    return;
  }
  if (debug_enabled()) {
    debug_println("[ws] Got message type={} accountId={}", envelope->type,
                  json::compact_json(envelope->accountId.element()));
  }
  frame.messages.emplace_back(dispatch_ws_message(std::move(*envelope)));
}

void parse_frame(std::string_view frame, bool padded, ParsedFrame& parsed) {
  parsed.tracking_id.reset();
  parsed.messages.clear();
  // Every '|' separates, also one inside a JSON string: the length prefixes
  // are not used to find message boundaries.
  std::size_t start = 0;
  while (true) {
    const std::size_t bar = frame.find('|', start);
    const std::string_view piece =
        frame.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
    if (piece.empty() || is_length_prefix(piece)) {
      // skipped: nothing, or a length prefix (36 digits included)
    } else if (!parsed.tracking_id && has_tracking_id_form(piece)) {
      parsed.tracking_id.emplace(piece);
    } else {
      read_piece(piece, padded, parsed);
    }
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
}

}  // namespace

ParsedFrame parse_ws_frame(std::string_view frame) {
  ParsedFrame parsed;
  parse_ws_frame(frame, parsed);
  return parsed;
}

void parse_ws_frame(std::string_view frame, ParsedFrame& parsed) {
  parse_frame(frame, false, parsed);
}

void parse_padded_ws_frame(std::string_view frame, ParsedFrame& parsed) {
  parse_frame(frame, true, parsed);
}

}  // namespace vexmoril::dxtrade
