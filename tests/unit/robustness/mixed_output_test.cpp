/*
 * Compares parse_json_from_mixed_output with parse_json_from_mixed_output_by_slices, a slower
 * slice-by-slice search used as the reference, on seeded noisy command output. The first test
 * checks that both agree on success, on the parsed document and on the exact error text for random
 * mixes. The second places a known document between tagged log lines and expects it back exactly.
 * The third feeds about 20 KB of unbalanced brackets and expects the no-payload error, or else the
 * same document the reference finds.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "generators.h"
#include "runtime/cli_bridge.h"
#include "support/mixed_output_reference.h"

namespace quillfen::test {
namespace {

using nlohmann::json;

// Output the way OpenClaw's commands print it: log lines, stray brackets, half
// documents and whole documents, in any order.
std::string mixed_output(Generator& gen) {
  // These log lines contain unbalanced braces and brackets on purpose, so a search that tries
  // every opener has to reject them.
  static const char* const kLogLines[] = {
      "[gateway] starting",  "Config warnings: none", "[plugins] loaded 3 (1 disabled)",
      "error: {oops",        "done }",                "] trailing",
      "\xe2\x9a\xa0 warning", "",                     "   ",
  };
  std::string out;
  // Zero to five pieces, each followed by a newline or a space, so documents can share a line with
  // noise.
  for (std::size_t piece = gen.below(6); piece > 0; --piece) {
    switch (gen.below(6)) {
      case 0: out += gen.pick(kLogLines); break;
      case 1: out += gen.tricky_text(12); break;
      // A complete JSON document, either pretty-printed or compact.
      case 2: out += gen.json_value().dump(gen.chance(0.5) ? 2 : -1); break;
      case 3: {
        std::string doc = gen.json_value().dump();
        // A prefix of a compact document, cut anywhere from empty to whole, so some output ends in
        // the middle of a document.
        out += doc.substr(0, gen.below(doc.size() + 1));
        break;
      }
      case 4: out += gen.bytes(16); break;
      default: out += gen.word(); break;
    }
    out += gen.chance(0.7) ? "\n" : " ";
  }
  return out;
}

TEST(MixedOutputRobustness, FindsTheSameDocumentOrErrorAsTheSliceBySliceSearch) {
  constexpr std::uint64_t kSeed = 0x51a7'2024;
  constexpr int kCases = 3000;
  Generator gen(kSeed);
  int found = 0;
  for (int i = 0; i < kCases; ++i) {
    std::string text = mixed_output(gen);
    auto fast = parse_json_from_mixed_output(text);
    auto reference = parse_json_from_mixed_output_by_slices(text);
    // Both searches must agree on whether any document exists. The text is printed as a JSON
    // string so that control bytes stay visible.
    ASSERT_EQ(fast.has_value(), reference.has_value())
        << "seed " << kSeed << " case " << i << ": " << json(text).dump()
        << (fast ? "" : "\nfast: " + fast.error());
    if (fast) {
      ASSERT_EQ(*fast, *reference) << "seed " << kSeed << " case " << i << ": "
                                   << json(text).dump();
      ++found;
    } else {
      // Both the outcome and the error message must match, word for word.
      ASSERT_EQ(fast.error(), reference.error()) << "case " << i;
    }
  }
  // The generator must exercise both outcomes to mean anything.
  EXPECT_GT(found, kCases / 10);
  // The upper bound requires at least one failing case, so the error comparison above is exercised
  // too.
  EXPECT_LT(found, kCases);
}

TEST(MixedOutputRobustness, ADocumentBetweenLogLinesIsFoundExactly) {
  constexpr std::uint64_t kSeed = 77;
  Generator gen(kSeed);
  for (int i = 0; i < 1000; ++i) {
    // The document is either an object with a "jobs" key or a two-element array, each holding
    // random content.
    json document = gen.chance(0.5) ? json::object({{"jobs", gen.json_value()}})
                                    : json::array({gen.json_value(), gen.json_value()});
    std::string text;
    // Tags like "[xab1] …" before it never start a valid document.
    for (std::size_t n = gen.below(4); n > 0; --n) text += "[x" + gen.word() + "] " + gen.word() + "\n";
    std::string tail;
    for (std::size_t n = gen.below(4); n > 0; --n) tail += "\n" + gen.word() + ": " + gen.word();
    // Tail lines have the form "word: word" and contain no brackets, so the dumped document is the
    // only JSON in the text.
    text += document.dump(gen.chance(0.5) ? 2 : -1) + tail;
    auto parsed = parse_json_from_mixed_output(text);
    ASSERT_TRUE(parsed) << "case " << i << ": " << parsed.error() << "\n" << text;
    ASSERT_EQ(*parsed, document) << "case " << i << ": " << text;
  }
}

TEST(MixedOutputRobustness, LargeNoiseWithoutADocumentEndsWithTheNoPayloadError) {
  Generator gen(5);
  for (int i = 0; i < 20; ++i) {
    std::string text;
    // Many openers and closers that never form a document.
    while (text.size() < 20000) text += gen.chance(0.5) ? "{ oops ] " : "[ x } ";
    text += gen.bytes(64);
    text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
    auto parsed = parse_json_from_mixed_output(text);
    if (parsed) {
      // Random bytes may close a document by chance; then it must be the reference's too.
      EXPECT_EQ(*parsed, *parse_json_from_mixed_output_by_slices(text));
    } else {
      // Large input without a document must give this exact message and no other error.
      EXPECT_EQ(parsed.error(), "No JSON payload found in OpenClaw output");
    }
  }
}

}  // namespace
}  // namespace quillfen::test
