// Sample-file maker: decodes a raw capture stream file, or a saturated bus of the traffic encoder,
// and saves its rows as a sample file.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "kvdataio.h"
#include "workloads.h"

int main(int argc, char** argv) {
  const bool saturated = argc == 4 && std::string(argv[1]) == "--saturated";
  if (argc != 3 && !saturated) {
    std::fprintf(stderr, "usage: %s <raw capture stream> <sample file to write>\n"
                         "       %s --saturated <MB of bus stream> <sample file to write>\n", argv[0], argv[0]);
    return 2;
  }
  auto events = std::make_shared<TrowVec>();
  auto roots = std::make_shared<TrowVec>();
  auto lin = std::make_shared<TlinRowVec>();
  TdataIO decoder;
  const std::string source = saturated ? std::string(argv[2]) + " MB of a saturated bus" : argv[1];
  const unsigned rows = saturated
                            ? decoder.loadRawData(usbenc::saturatedBus(std::strtoul(argv[2], nullptr, 10) << 20), events, roots, lin)
                            : decoder.loadRawFile(argv[1], events, roots, lin);
  if (rows == 0) {
    std::fprintf(stderr, "%s: %s decodes into no rows\n", argv[0], source.c_str());
    return 1;
  }
  const char* out = argv[argc - 1];
  // A fresh object for the save, as the desktop program does.
  TdataIO writer;
  const uint32_t written = writer.saveLinearToFile(lin, out);
  if (written != lin->size()) {
    std::fprintf(stderr, "%s: cannot write %s: %s\n", argv[0], out, writer.result().reason().c_str());
    return 1;
  }
  std::printf("%s: %u rows from %s\n", out, written, source.c_str());
  return 0;
}
