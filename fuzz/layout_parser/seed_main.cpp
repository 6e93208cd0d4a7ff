// Writes the seed corpus of the layout parser target: the simulated
// device's layouts and edge cases of the format (many sectors, the top of
// the address space, several regions, every sector type).
//   layout_parser_seeds OUT_DIR
#include "sim/sim_device.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: layout_parser_seeds OUT_DIR\n");
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    std::vector<std::string> layouts = kivo::sim::SimConfig{}.layouts;
    layouts.insert(layouts.end(), {"@Option Bytes  /0x1FFFC000/01*016 e", "@Two/0x0/2*1Ka/0x10000/1*1Mg,3*512 c",
                                   "@Many/0x0/65536*1 g", "@/0xfffff000/4*1Kb",
                                   "@Types/0x0/1*1a,1*1b,1*1c,1*1d,1*1e,1*1f,1*1g", "@Flash/0x08000000/16*1Kg"});
    int index = 0;
    for (const std::string& layout : layouts)
        std::ofstream(dir / ("layout" + std::to_string(index++) + ".txt"), std::ios::binary) << layout;
    return 0;
}
