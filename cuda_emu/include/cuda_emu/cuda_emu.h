// The CPU stand-in for the CUDA runtime and the Hopper device features.
#pragma once

#include "cuda_emu/device.h"
#include "cuda_emu/runtime.h"
#include "cuda_emu/smem_descriptor.h"
