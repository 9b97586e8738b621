// Feeds arbitrary bytes to the chunked body skipper, whole and in pieces, and checks that the
// pieces never change the outcome.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/request_parser.hpp"

using cobaltine::http::ChunkedBodySkipper;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

struct Outcome {
  std::size_t consumed = 0;
  bool done = false;
  bool malformed = false;
};

// Feeds `input` in pieces of `piece` bytes (re-offering what was not consumed).
Outcome feedInPieces(std::string_view input, std::size_t piece) {
  ChunkedBodySkipper skipper;
  Outcome outcome;
  std::size_t offered = 0;
  while (true) {
    offered = offered + piece < input.size() ? offered + piece : input.size();
    const std::string_view chunk = input.substr(outcome.consumed, offered - outcome.consumed);
    const ChunkedBodySkipper::Step step = skipper.feed(chunk);
    check(step.consumed <= chunk.size());
    check(!(step.done && step.malformed));
    outcome.consumed += step.consumed;
    if (step.done || step.malformed) {
      outcome.done = step.done;
      outcome.malformed = step.malformed;
      // Once finished, it stays finished and takes nothing more.
      const ChunkedBodySkipper::Step again = skipper.feed(input.substr(outcome.consumed));
      check(again.done == step.done && again.malformed == step.malformed);
      if (step.done) check(again.consumed == 0);
      return outcome;
    }
    // Without a verdict, everything offered is taken.
    check(outcome.consumed == offered);
    if (offered == input.size()) return outcome;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the piece size; the rest is the body.
  const std::size_t piece = data[0] % 16 + 1;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const Outcome whole = feedInPieces(input, input.size() + 1);
  const Outcome pieces = feedInPieces(input, piece);
  const Outcome bytes = feedInPieces(input, 1);
  check(whole.done == pieces.done && whole.malformed == pieces.malformed);
  check(whole.done == bytes.done && whole.malformed == bytes.malformed);
  if (whole.done) check(whole.consumed == pieces.consumed && whole.consumed == bytes.consumed);
  return 0;
}
