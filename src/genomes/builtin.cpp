// The six assemblies compiled into the module: primary chromosomes only,
// stored in the order they are returned (chr1, chr2, ..., chrX, chrY).
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "genomes/chrom_sizes.hpp"

namespace dolvi::genomes {

namespace {

// One chromosome's name and size, copied into a `Chrom` when a genome is looked up.
struct Entry {
  std::string_view name;
  std::int64_t size;
};

// A genome's name and a view onto its static table. The table outlives every lookup.
struct Genome {
  std::string_view name;
  std::span<const Entry> chroms;
};

constexpr Entry HG38[] = {
    {"chr1", 248956422},  {"chr2", 242193529},  {"chr3", 198295559},
    {"chr4", 190214555},  {"chr5", 181538259},  {"chr6", 170805979},
    {"chr7", 159345973},  {"chr8", 145138636},  {"chr9", 138394717},
    {"chr10", 133797422}, {"chr11", 135086622}, {"chr12", 133275309},
    {"chr13", 114364328}, {"chr14", 107043718}, {"chr15", 101991189},
    {"chr16", 90338345},  {"chr17", 83257441},  {"chr18", 80373285},
    {"chr19", 58617616},  {"chr20", 64444167},  {"chr21", 46709983},
    {"chr22", 50818468},  {"chrX", 156040895},  {"chrY", 57227415},
};

// 21 entries: chr1 to chr19, then chrX and chrY.
constexpr Entry MM10[] = {
    {"chr1", 195471971},  {"chr2", 182113224},  {"chr3", 160039680},
    {"chr4", 156508116},  {"chr5", 151834684},  {"chr6", 149736546},
    {"chr7", 145441459},  {"chr8", 129401213},  {"chr9", 124595110},
    {"chr10", 130694993}, {"chr11", 122082543}, {"chr12", 120129022},
    {"chr13", 120421639}, {"chr14", 124902244}, {"chr15", 104043685},
    {"chr16", 98207768},  {"chr17", 94987271},  {"chr18", 90702639},
    {"chr19", 61431566},  {"chrX", 171031299},  {"chrY", 91744698},
};

// No chr21 or chr22 in this assembly.
constexpr Entry MMUL_10[] = {
    {"chr1", 223616942},  {"chr2", 196197964},  {"chr3", 185288947},
    {"chr4", 169963040},  {"chr5", 187317192},  {"chr6", 179085566},
    {"chr7", 169868564},  {"chr8", 145679320},  {"chr9", 134124166},
    {"chr10", 99517758},  {"chr11", 133066086}, {"chr12", 130043856},
    {"chr13", 108737130}, {"chr14", 128056306}, {"chr15", 113283604},
    {"chr16", 79627064},  {"chr17", 95433459},  {"chr18", 74474043},
    {"chr19", 58315233},  {"chr20", 77137495},  {"chrX", 153388924},
    {"chrY", 11753682},
};

constexpr Entry MCALJAC1[] = {
    {"chr1", 216975769},  {"chr2", 202808461},  {"chr3", 189455076},
    {"chr4", 173414057},  {"chr5", 161716902},  {"chr6", 159674559},
    {"chr7", 156129252},  {"chr8", 126104592},  {"chr9", 132900640},
    {"chr10", 136971485}, {"chr11", 128529401}, {"chr12", 123697827},
    {"chr13", 117638787}, {"chr14", 112969529}, {"chr15", 98621277},
    {"chr16", 98110366},  {"chr17", 74700100},  {"chr18", 47063576},
    {"chr19", 50540917},  {"chr20", 44412365},  {"chr21", 50614742},
    {"chr22", 49900457},  {"chrX", 146897247},  {"chrY", 4974773},
};

constexpr Entry HG19[] = {
    {"chr1", 249250621},  {"chr2", 243199373},  {"chr3", 198022430},
    {"chr4", 191154276},  {"chr5", 180915260},  {"chr6", 171115067},
    {"chr7", 159138663},  {"chr8", 146364022},  {"chr9", 141213431},
    {"chr10", 135534747}, {"chr11", 135006516}, {"chr12", 133851895},
    {"chr13", 115169878}, {"chr14", 107349540}, {"chr15", 102531392},
    {"chr16", 90354753},  {"chr17", 81195210},  {"chr18", 78077248},
    {"chr19", 59128983},  {"chr20", 63025520},  {"chr21", 48129895},
    {"chr22", 51304566},  {"chrX", 155270560},  {"chrY", 59373566},
};

constexpr Entry MM39[] = {
    {"chr1", 195154279},  {"chr2", 181755017},  {"chr3", 159745316},
    {"chr4", 156860686},  {"chr5", 151758149},  {"chr6", 149588044},
    {"chr7", 144995196},  {"chr8", 130127694},  {"chr9", 124359700},
    {"chr10", 130530862}, {"chr11", 121973369}, {"chr12", 120092757},
    {"chr13", 120883175}, {"chr14", 125139656}, {"chr15", 104073951},
    {"chr16", 98008968},  {"chr17", 95294699},  {"chr18", 90720763},
    {"chr19", 61420004},  {"chrX", 169476592},  {"chrY", 91455967},
};

// Names are matched exactly and case-sensitively, so "Mmul_10" must be spelt as here. This order
// is also the order of `known_genomes()`.
constexpr Genome GENOMES[] = {
    {"hg38", HG38},       {"mm10", MM10}, {"Mmul_10", MMUL_10},
    {"mCalJac1", MCALJAC1}, {"hg19", HG19}, {"mm39", MM39},
};

// Built at compile time from GENOMES, so the list of names always matches the tables.
constexpr auto NAMES = [] {
  std::array<std::string_view, std::size(GENOMES)> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = GENOMES[i].name;
  return names;
}();

}  // namespace

// The span refers to a static array and stays valid for the whole program.
std::span<const std::string_view> known_genomes() { return NAMES; }

// Linear search for an exact name. The first match is copied into owning strings, keeping the
// table's order; an unknown name gives nothing.
std::optional<std::vector<Chrom>> builtin(std::string_view genome) {
  for (const Genome& g : GENOMES) {
    if (g.name != genome) continue;
    std::vector<Chrom> out;
    out.reserve(g.chroms.size());
    for (const Entry& e : g.chroms) out.push_back({std::string(e.name), e.size});
    return out;
  }
  return std::nullopt;
}

}  // namespace dolvi::genomes
