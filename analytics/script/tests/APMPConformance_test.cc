// Every row of every group runs as a program of its own in a fresh runtime.
#include "analytics/script/tests/script_harness.h"

namespace apmp_conformance_test {

using script_harness::Bool;
using script_harness::Num;
using script_harness::Op;
using script_harness::Raw;
using script_harness::Row;
using script_harness::Str;

// Rows for decoding and dispatch edge cases. Per their labels, a literal missing its field falls
// back to an empty string, NaN or false. Entity types 0 and 5, and an unknown type nested inside
// arguments, fail with error 12. A statement without a name fails with error 14. An unbound
// function name, an opcode outside every family or above the table, and a name out of reach all
// yield undefined instead of an error.
std::vector<Row> Rows() {
  // An empty program renders as undefined, and only the last statement's result is rendered.
  return {
      {"literal", {Str("text")}, "\"text\""},
      {"literal", {Num(2.5)}, "2.5"},
      {"literal", {Bool(true)}, "true"},
      {"literal without its field: string", {Raw(1)}, "\"\""},
      {"literal without its field: number", {Raw(2)}, "NaN"},
      {"literal without its field: boolean", {Raw(3)}, "false"},
      {"statement without a name", {Raw(4, {Num(1)})}, "error 14"},
      {"entity of type 0", {Raw(0)}, "error 12"},
      {"entity of type 5", {Raw(5)}, "error 12"},
      {"unknown type inside arguments", {Op("13", {Num(1), Raw(9)})}, "error 12"},
      {"no statements", {}, "undefined"},
      {"last result wins", {Num(1), Str("two")}, "\"two\""},
      {"unbound function name", {Op("nothingHere", {Num(1)})}, "undefined"},
      {"opcode owned by no family", {Op("11", {Num(1)})}, "undefined"},
      {"opcode above the table", {Op("67")}, "undefined"},
      {"budget counter is out of reach", {Op("15", {Str("runtime.counter")})}, "undefined"},
  };
}

}  // namespace apmp_conformance_test

namespace script_harness {

// Each parameter row's program is run and its rendering compared as an exact string.
TEST_P(ScriptConformanceTest, RunsAsExpected) {
  // The group label is streamed on failure because many rows share a label and parameters are
  // otherwise told apart only by index.
  EXPECT_EQ(RunProgram(GetParam().program), GetParam().expected) << GetParam().group;
}

// The Runtime prefix keeps these instances apart from other instantiations of the same fixture,
// and ValuesIn takes the whole vector Rows() builds at registration.
INSTANTIATE_TEST_SUITE_P(Runtime, ScriptConformanceTest,
                         ::testing::ValuesIn(apmp_conformance_test::Rows()));

}  // namespace script_harness
