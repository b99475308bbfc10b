#include <gtest/gtest.h>

#include <string>

#include "actions/names.hpp"
#include "actions/unicode.hpp"

using namespace vorn::actions;

TEST(CanonicalActionName, Table) {
  struct Case {
    const char* name;
    const char* canonical;
  } cases[] = {
      // the alias table, in mixed case
      {"probe", "scout"},
      {" Probe_Target ", "scout"},
      {"PROBE", "scout"},
      {"ProbeTarget", "scout"},
      {"LogicShock", "attack"},
      {"logic_shock", "attack"},
      {"AtomicSwap", "transfer"},
      {"atomic_swap", "transfer"},
      {"Transfer-Msg", "transfer"},
      {"TransferWithMsg", "transfer"},
      {"transfer_with_msg", "transfer"},
      {"BuildWall", "build_wall"},
      {"SiegeWall", "siege_wall"},
      {"SiegerWall", "siege_wall"},
      {"FundStructure", "fund_structure"},
      {"SubmitHeartbeat", "submit_heartbeat"},
      {"Set_Maintenance", "set_structure_maintenance"},
      {"SetStructureMaintenance", "set_structure_maintenance"},
      {"RegisterShelter", "register_shelter"},
      {"ContributeBeacon", "contribute_beacon"},
      // canonical names stay themselves in any case
      {"MOVE", "move"},
      {"Submit_Heartbeat", "submit_heartbeat"},
      {"SET_STRUCTURE_MAINTENANCE", "set_structure_maintenance"},
      // Unicode white space around the name is trimmed
      {"\tMove\n", "move"},
      {"\u00A0harvest\u00A0", "harvest"},
      {"\u3000attack\u3000", "attack"},
      {"\u2003\u205Fheal\u2028\u0085", "heal"},
      {"\u1680\u202Fprobe\u2029\r\v\f", "scout"},
      // inner white space and look-alikes are no action and no alias
      {"move now", "move now"},
      {"transfer msg", "transfer msg"},
      {"build-wall", "build-wall"},
      {"siege-wall", "siege-wall"},
      {"Fund Structure", "fund structure"},
      {"probe\u00A0target", "probe\u00A0target"},
      // a zero-width space is no White_Space
      {"\u200Bmove", "\u200Bmove"},
      {"probes", "probes"},
      {"", ""},
      {" \t\u3000 ", ""},
      {"Dance", "dance"},
      // non-ASCII letters are lowered too
      {"ΜΟΝΟ", "μονο"},
      {"ДВИЖЕНИЕ", "движение"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonical_action_name(c.name), c.canonical) << '"' << c.name << '"';
  }
}

TEST(UnicodeText, LowerCaseMapping) {
  struct Case {
    const char* text;
    const char* lowered;
  } cases[] = {
      {"ABCXYZ", "abcxyz"},
      {"ÀÉÎÕÜ", "àéîõü"},
      {"ΑΒΓΔΩ", "αβγδω"},
      {"АБВЁЯ", "абвёя"},
      {"ǅǄǈ", "ǆǆǉ"},
      {"Ǆx", "ǆx"},
      {"ŸĀĲ", "ÿāĳ"},
      {"ⅣⓐⒶ", "ⅳⓐⓐ"},
      {"ＡＢＣ", "ａｂｃ"},
      {"\U00010400\U0001E900", "\U00010428\U0001E922"},  // Deseret, Adlam
      {"ẞ", "ß"},
      {"KΩÅ", "kωå"},  // Kelvin, Ohm and Angstrom signs
      // the full mapping: İ becomes i with a combining dot above
      {"İ", "i\u0307"},
      {"İSTANBUL", "i\u0307stanbul"},
      // capital sigma: final in a word, otherwise medial
      {"ΟΔΟΣ", "οδος"},
      {"ΟΔΟΣ ΣΟΦΙΑ", "οδος σοφια"},
      {"Σ", "σ"},
      {"ΑΣ'", "ας'"},
      {"ΑΣ'Α", "ασ'α"},
      {"ΣΑ", "σα"},
      // unchanged
      {"abc ß ǆ 中文 ①", "abc ß ǆ 中文 ①"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_lower(c.text), c.lowered) << c.text;
  }
  // Bytes that are no UTF-8 pass through and do not break the letters around them.
  EXPECT_EQ(to_lower(std::string("A\xFF" "B\xC3", 4)), std::string("a\xFF" "b\xC3", 4));
}

TEST(UnicodeText, WhiteSpaceTrimming) {
  struct Case {
    const char* text;
    const char* trimmed;
  } cases[] = {
      {"  a b  ", "a b"},
      {"\u00A0\u3000x\u3000\u00A0", "x"},
      {"\u2000\u200A\u2028\u2029\u202F\u205F\u1680\u0085x", "x"},
      {"\t\n\v\f\rx\r\n", "x"},
      {"\u200Bx\u200B", "\u200Bx\u200B"},  // zero-width space is not White_Space
      {"\uFEFFx", "\uFEFFx"},
      {"x\u3000y", "x\u3000y"},
      {"\u3000", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
  }
  // A stray lead byte before a trailing space is kept, the space is not.
  EXPECT_EQ(trim_white_space(std::string(" \xE3 ")), std::string("\xE3"));
}
