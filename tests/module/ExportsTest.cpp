// The module's dynamic symbol table, read from the file itself: it defines exactly two
// functions, the entry points, under their plain (C) names.
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "LoadedModule.h"

namespace {

struct Symbol {
  std::string name;
  int type;
};

// Defined, visible symbols of the .dynsym section of an ELF file of either class.
template <class Ehdr, class Shdr, class Sym, int (*Type)(unsigned char)>
std::vector<Symbol> DefinedDynamicSymbols(const std::vector<char>& file) {
  std::vector<Symbol> symbols;
  Ehdr header;
  std::memcpy(&header, file.data(), sizeof header);
  std::vector<Shdr> sections(header.e_shnum);
  for (size_t i = 0; i < sections.size(); ++i) {
    std::memcpy(&sections[i], file.data() + header.e_shoff + i * header.e_shentsize, sizeof(Shdr));
  }
  for (const Shdr& section : sections) {
    if (section.sh_type != SHT_DYNSYM) continue;
    const Shdr& strings = sections.at(section.sh_link);
    for (size_t off = 0; off + sizeof(Sym) <= section.sh_size; off += sizeof(Sym)) {
      Sym sym;
      std::memcpy(&sym, file.data() + section.sh_offset + off, sizeof sym);
      if (sym.st_shndx == SHN_UNDEF || sym.st_name == 0) continue;
      symbols.push_back({file.data() + strings.sh_offset + sym.st_name, Type(sym.st_info)});
    }
  }
  return symbols;
}

int Type32(unsigned char info) { return ELF32_ST_TYPE(info); }
int Type64(unsigned char info) { return ELF64_ST_TYPE(info); }

TEST(Exports, OnlyTheTwoEntryPointsAreDefinedFunctions) {
  std::ifstream in(tavlin::test::ModulePath(), std::ios::binary);
  ASSERT_TRUE(in) << tavlin::test::ModulePath();
  const std::vector<char> file{std::istreambuf_iterator<char>(in), {}};
  ASSERT_GT(file.size(), size_t(EI_NIDENT));
  ASSERT_EQ(0, std::memcmp(file.data(), ELFMAG, SELFMAG));

  // The module has the word size of the build that made it.
  const int elfClass = file[EI_CLASS];
  EXPECT_EQ(elfClass, sizeof(void*) == 4 ? ELFCLASS32 : ELFCLASS64);
  const auto symbols = elfClass == ELFCLASS32
                           ? DefinedDynamicSymbols<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym, Type32>(file)
                           : DefinedDynamicSymbols<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym, Type64>(file);

  std::set<std::string> functions;
  for (const auto& s : symbols) {
    if (s.type == STT_FUNC || s.type == STT_GNU_IFUNC) functions.insert(s.name);
  }
  EXPECT_EQ(functions, (std::set<std::string>{"GetInfoEffect", "LoadEffect"}));
}

}  // namespace
