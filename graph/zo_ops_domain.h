// The process-wide custom-operator domain "com.zentrova" with GridSampleFast and
// WarpDirector.
#pragma once

#include "base/zo_ort.h"

namespace zo {

// Created and filled on first use under guarded static initialisation, so two
// first registrations on different threads cannot race; released at process exit.
Ort::CustomOpDomain& zentrovaDomain();

// Adds both descriptors to the domain, GridSampleFast first.
void domainOps(Ort::CustomOpDomain& domain);

// Descriptors, one per process, never freed (the runtime keeps pointers to them).
const OrtCustomOp* gridSampleFastOp();
const OrtCustomOp* warpDirectorOp();

}  // namespace zo
