// zo::Renderer behind the session's renderer seam: the context's director borrowed,
// the steady chunk renderer owned.
#include "session/zo_utt_settings.h"
#include "zo/zo_renderer.hpp"

namespace zo::utt {
namespace {

class DirectorRenderer final : public CropRenderer {
 public:
  DirectorRenderer(Renderer& r, std::unique_ptr<Renderer> owned) : r_(r), owned_(std::move(owned)) {}
  // Exceptions and null pass through unchanged: renderSpeech answers either from the chunk
  // renderer by rendering the same frames singly.
  const float* render(const int* srcIdx, const float* kpSource, const float* kpDriving, int n) override {
    return r_.render(srcIdx, kpSource, kpDriving, n);
  }
  int batch() const override { return r_.batch(); }
  std::string ep() const override {
    // A std::string must not be built from a null pointer, so null becomes empty text.
    const char* e = r_.ep();
    return e != nullptr ? e : "";
  }
  std::string note() const override {
    const char* n = r_.directorNote();
    return n != nullptr ? n : "";
  }

 private:
  Renderer& r_;
  // Null when borrowed: r_ must then outlive this object. Otherwise it holds the object r_ refers
  // to.
  std::unique_ptr<Renderer> owned_;
};

}  // namespace

std::unique_ptr<CropRenderer> borrowedRenderer(Renderer& r) { return std::make_unique<DirectorRenderer>(r, nullptr); }

std::unique_ptr<CropRenderer> ownedRenderer(std::unique_ptr<Renderer> r) {
  // Requires a non-null r. Moving the pointer leaves its object in place, so ref stays valid.
  Renderer& ref = *r;
  return std::make_unique<DirectorRenderer>(ref, std::move(r));
}

}  // namespace zo::utt
