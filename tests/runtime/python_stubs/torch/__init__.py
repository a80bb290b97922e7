# Test stand-in for PyTorch: just enough surface for the Kembry server script without a GPU.
import contextlib

float16 = "torch.float16"
bfloat16 = "torch.bfloat16"
float32 = "torch.float32"

_threads = {"intra": None, "inter": None}


def set_num_threads(count):
    _threads["intra"] = count


def set_num_interop_threads(count):
    _threads["inter"] = count


@contextlib.contextmanager
def no_grad():
    yield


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
