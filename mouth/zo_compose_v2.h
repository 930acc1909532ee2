// The compose-v2 block of a lip template: per director graph, a serialized ONNX
// structure in base64, bound by SHA-256 to the member it was built for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zo::tessera {

// Finds graphName's entry in the template's "compose_v2" block, checks its form
// and decodes the structure. 1: found and valid (err empty); 0: no block or no
// entry for the graph (all outputs empty); -1: refused, the reason in err and
// structure empty. Outputs are cleared on entry; nothing is thrown for a bad
// template. No hash is computed here: the splice verifies both digests.
int composeV2StructureFromTemplate(const std::string& json, const std::string& graphName,
                                   std::vector<uint8_t>& structure, std::string& sourceSha256, std::string& err,
                                   std::string* structureSha256 = nullptr);

// Strict canonical standard base64 (RFC 4648 alphabet, '=' padding only at the
// end of the last group, zero padding bits). False with the reason in err and
// out empty; the reason is worded for the caller to prefix.
bool decodeCanonicalBase64(const std::string& text, std::vector<uint8_t>& out, std::string& err);

}  // namespace zo::tessera
