# Test stand-in for PyTorch: just enough surface for the Kembry server script without a GPU.
# Tensors are small numpy arrays, so the script's own pooling and softmax code really runs.
import contextlib
import os
import sys

import numpy as _np

float16 = "torch.float16"
bfloat16 = "torch.bfloat16"
float32 = "torch.float32"
int64 = "torch.int64"

_threads = {"intra": None, "inter": None}


def set_num_threads(count):
    _threads["intra"] = count


def set_num_interop_threads(count):
    # PyTorch sizes its inter-op pool once per process; Debian's build aborts on a second call.
    if _threads["inter"] is not None:
        sys.stderr.write("terminate called after throwing an instance of 'c10::Error'\n  what():  Error: cannot set "
                         "number of interop threads after parallel work has started or set_num_interop_threads called\n")
        sys.stderr.flush()
        os.abort()
    _threads["inter"] = count


@contextlib.contextmanager
def no_grad():
    yield


def _data(value):
    return value.data if isinstance(value, Tensor) else value


class Tensor:
    def __init__(self, data, dtype=None):
        self.data = _np.asarray(data, dtype=_np.int64 if dtype == int64 else None)

    @property
    def shape(self):
        return tuple(self.data.shape)

    @property
    def dtype(self):
        return float32 if self.data.dtype.kind == "f" else int64

    def __len__(self):
        return len(self.data)

    def __getitem__(self, index):
        value = self.data[index]
        return Tensor(value) if isinstance(value, _np.ndarray) else value.item()

    def to(self, target):
        return self.float() if target in (float16, bfloat16, float32) else self

    def float(self):
        return Tensor(self.data.astype(_np.float64))

    def cpu(self):
        return self

    def tolist(self):
        return self.data.tolist()

    def unsqueeze(self, dim):
        return Tensor(_np.expand_dims(self.data, dim))

    def sum(self, dim=None):
        return Tensor(self.data.sum(axis=dim))

    def mean(self, dim=None):
        return Tensor(self.data.mean(axis=dim))

    def clamp(self, min=None, max=None):
        return Tensor(_np.clip(self.data, min, max))

    def __mul__(self, other):
        return Tensor(self.data * _data(other))

    def __truediv__(self, other):
        return Tensor(self.data / _data(other))


def tensor(data, dtype=None):
    return Tensor(data, dtype)


def softmax(value, dim=-1):
    shifted = _np.exp(value.data - value.data.max(axis=dim, keepdims=True))
    return Tensor(shifted / shifted.sum(axis=dim, keepdims=True))


class nn:
    class functional:
        @staticmethod
        def normalize(value, p=2, dim=1):
            norm = _np.linalg.norm(value.data, ord=p, axis=dim, keepdims=True)
            return Tensor(value.data / _np.maximum(norm, 1e-12))


class cuda:
    @staticmethod
    def is_available():
        return False

    @staticmethod
    def device_count():
        return 0

    @staticmethod
    def mem_get_info(index):
        raise RuntimeError("no CUDA device")

    @staticmethod
    def is_bf16_supported():
        return False
