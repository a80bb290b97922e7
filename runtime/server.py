# Kembry Transformers model server: loads one local model and serves it over HTTP.
import argparse
import asyncio
import base64
import collections
import inspect
import io
import json
import os
import struct
import sys
import threading
import time
from typing import Any, List, Optional

import torch
import transformers
from fastapi import FastAPI, HTTPException, Request
from fastapi.encoders import jsonable_encoder
from fastapi.exceptions import RequestValidationError
from fastapi.responses import FileResponse, HTMLResponse, JSONResponse, StreamingResponse
from pydantic import BaseModel
from starlette.exceptions import HTTPException as StarletteHTTPException

GIB = 1024 ** 3
MIB = 1024 ** 2
MANAGED_HELP_PROFILE = "Kembry 启动时缓存的静态硬件信息"


def parse_bool_value(text):
    word = str(text).strip().lower()
    if word in ("1", "true", "yes", "on"):
        return True
    if word in ("0", "false", "no", "off"):
        return False
    raise argparse.ArgumentTypeError("布尔值只能是 true/false")


def build_main_parser():
    # Prefixes are not accepted: a shortened option in the custom arguments must never reach a
    # managed one (host, port, model path).
    parser = argparse.ArgumentParser(allow_abbrev=False)
    parser.add_argument("--model-path", required=True)
    parser.add_argument("--model-name", default="Kembry Model")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=9932)
    parser.add_argument("--device", choices=["auto", "cuda", "cpu"], default="auto")
    parser.add_argument("--dtype", choices=["auto", "float16", "bfloat16", "float32"], default="auto")
    parser.add_argument("--max-context", type=int, default=4096)
    parser.add_argument("--trust-remote-code", action="store_true")
    parser.add_argument("--hardware-profile", default="{}", help=MANAGED_HELP_PROFILE)
    return parser


class CustomArgsError(Exception):
    pass


class _QuietParser(argparse.ArgumentParser):
    def error(self, message):
        sys.stderr.write(message + "\n")
        raise CustomArgsError("Transformers 自定义参数无效或不受支持。请检查参数名称和取值。")


def parse_max_memory(text):
    if text is None or text == "":
        return None
    result = {}
    for item in text.split(","):
        if "=" not in item:
            raise CustomArgsError("--max-memory 格式应为 cuda:0=12GiB,cpu=48GiB。")
        key, value = item.split("=", 1)
        result[key.strip()] = value.strip()
    return result


def parse_custom_model_args(tokens):
    parser = _QuietParser(add_help=False, allow_abbrev=False)
    parser.add_argument("--attn-implementation", choices=["eager", "sdpa", "flash_attention_2"])
    parser.add_argument("--device-map", choices=["auto", "balanced", "sequential"])
    parser.add_argument("--low-cpu-mem-usage", nargs="?", const=True, type=parse_bool_value)
    parser.add_argument("--use-safetensors", nargs="?", const=True, type=parse_bool_value)
    parser.add_argument("--offload-folder")
    parser.add_argument("--revision")
    parser.add_argument("--max-memory", help="例如：cuda:0=12GiB,cpu=48GiB")
    parser.add_argument("--load-in-4bit", action="store_true")
    parser.add_argument("--load-in-8bit", action="store_true")
    custom = parser.parse_args(tokens)
    if custom.load_in_4bit and custom.load_in_8bit:
        raise CustomArgsError("--load-in-4bit 和 --load-in-8bit 不能同时使用。")
    custom.max_memory = parse_max_memory(custom.max_memory)
    return custom


args = None
custom_args = None
MODEL_PATH = None
MODEL_NAME = None
model = None
tokenizer = None
processor = None
model_kind = "text-generation"
load_error = None
# Transcriptions run one at a time; the route holds its request thread while it generates.
transcription_lock = threading.Lock()
# A fast tokenizer changes its own truncation settings per call and refuses a change while another
# thread encodes with it; every use of the shared tokenizer or processor goes through this lock.
tokenizer_lock = threading.RLock()


def cuda_available():
    try:
        return bool(torch.cuda.is_available())
    except Exception:
        return False


def choose_dtype():
    if args.device == "cuda" and not cuda_available():
        raise RuntimeError("用户选择了 CUDA，但当前 Transformers 环境无法使用 CUDA。请检查 PyTorch CUDA 版本和驱动。")
    if args.dtype in ("float16", "bfloat16", "float32"):
        return getattr(torch, args.dtype)
    if args.device == "cpu" or not cuda_available():
        return torch.float32
    try:
        return torch.bfloat16 if torch.cuda.is_bf16_supported() else torch.float16
    except Exception:
        return torch.float16


def _read_system_memory_bytes():
    if os.name == "nt":
        try:
            import ctypes

            class MEMORYSTATUSEX(ctypes.Structure):
                _fields_ = [("dwLength", ctypes.c_ulong), ("dwMemoryLoad", ctypes.c_ulong),
                            ("ullTotalPhys", ctypes.c_ulonglong), ("ullAvailPhys", ctypes.c_ulonglong),
                            ("ullTotalPageFile", ctypes.c_ulonglong), ("ullAvailPageFile", ctypes.c_ulonglong),
                            ("ullTotalVirtual", ctypes.c_ulonglong), ("ullAvailVirtual", ctypes.c_ulonglong),
                            ("ullAvailExtendedVirtual", ctypes.c_ulonglong)]
            status = MEMORYSTATUSEX()
            status.dwLength = ctypes.sizeof(MEMORYSTATUSEX)
            if ctypes.windll.kernel32.GlobalMemoryStatusEx(ctypes.byref(status)):
                return int(status.ullTotalPhys), int(status.ullAvailPhys)
        except Exception:
            pass
    try:
        values = {}
        with open("/proc/meminfo", "r", encoding="utf-8") as handle:
            for line in handle:
                name, _, rest = line.partition(":")
                values[name.strip()] = int(rest.split()[0]) * 1024
        if "MemTotal" in values and "MemAvailable" in values:
            return values["MemTotal"], values["MemAvailable"]
    except Exception:
        pass
    try:
        page = os.sysconf("SC_PAGE_SIZE")
        return page * os.sysconf("SC_PHYS_PAGES"), page * os.sysconf("SC_AVPHYS_PAGES")
    except Exception:
        return 0, 0


WEIGHT_SUFFIXES = (".safetensors", ".bin", ".pt", ".pth")


def _model_weight_bytes(folder):
    total = 0
    try:
        for root, _dirs, files in os.walk(folder):
            for name in files:
                if name.lower().endswith(WEIGHT_SUFFIXES):
                    try:
                        total += os.path.getsize(os.path.join(root, name))
                    except OSError:
                        pass
    except Exception:
        return 0
    return total


def _estimated_loaded_weight_bytes(weight_bytes):
    if custom_args.load_in_4bit:
        factor = 0.40
    elif custom_args.load_in_8bit:
        factor = 0.65
    elif args.dtype in ("float16", "bfloat16") or (args.dtype == "auto" and args.device != "cpu" and cuda_available()):
        factor = 0.85
    else:
        factor = 1.0
    return int(weight_bytes * factor)


def _format_gib(value):
    return "{:.2f}GiB".format(max(0, value) / GIB)


def _profile_int(profile, key):
    try:
        value = int(profile.get(key) or 0)
    except (TypeError, ValueError):
        return 0
    return value if value > 0 else 0


def read_hardware_profile():
    try:
        profile = json.loads(args.hardware_profile)
    except Exception:
        return {}
    return profile if isinstance(profile, dict) else {}


_interop_threads_set = False


def _configure_cpu_threads(profile=None):
    global _interop_threads_set
    profile = profile or {}
    threads = _profile_int(profile, "cpu_threads") or os.cpu_count() or 1
    cores = _profile_int(profile, "cpu_cores") or threads
    limit = max(1, min(max(1, cores - 1), 8))
    try:
        torch.set_num_threads(limit)
        # PyTorch takes the inter-op pool size once per process: a second call fails (some builds
        # abort the whole process), and the load configures the threads twice with a device map.
        if not _interop_threads_set:
            _interop_threads_set = True
            try:
                torch.set_num_interop_threads(1)
            except Exception:
                pass
    except Exception as error:
        print("[资源预算] CPU 线程限制设置失败，使用 PyTorch 默认值：{}".format(error))
    return limit


def _safe_ram_budget(total, available):
    if total <= 0:
        return 0
    reserve = max(4 * GIB, int(total * 0.15))
    return max(0, min(available, total) - reserve)


def _build_automatic_memory_budget():
    profile = read_hardware_profile()
    max_memory = {}
    gpu_total_sum = 0
    gpu_budget_sum = 0
    if args.device != "cpu" and cuda_available():
        if torch.cuda.device_count() < 1:
            raise RuntimeError("CUDA 报告可用，但没有检测到可用 GPU 设备。")
        try:
            profile_gpus = profile.get("gpu_total_bytes") or []
            for index in range(torch.cuda.device_count()):
                free, total = torch.cuda.mem_get_info(index)
                if index < len(profile_gpus):
                    try:
                        cap = int(profile_gpus[index] or 0)
                    except (TypeError, ValueError):
                        cap = 0
                    if cap > 0:
                        total = min(total, cap)
                reserve = max(GIB, int(total * 0.10))
                budget = max(0, min(free, total) - reserve)
                max_memory[index] = budget
                gpu_total_sum += total
                gpu_budget_sum += budget
        except Exception as error:
            raise RuntimeError("CUDA 已可用，但读取 GPU 实时显存失败，无法安全计算自动分配预算：{}".format(error))
    ram_total, ram_available = _read_system_memory_bytes()
    profile_ram = _profile_int(profile, "ram_total_bytes")
    if profile_ram and ram_total > 0:
        ram_total = min(ram_total, profile_ram)
    ram_budget = _safe_ram_budget(ram_total, ram_available)
    max_memory["cpu"] = ram_budget
    thread_limit = _configure_cpu_threads(profile)
    thread_count = _profile_int(profile, "cpu_threads") or os.cpu_count() or 1
    disk_free = 0
    if custom_args.offload_folder:
        try:
            os.makedirs(custom_args.offload_folder, exist_ok=True)
            stat = os.statvfs(custom_args.offload_folder) if hasattr(os, "statvfs") else None
            if stat is not None:
                disk_free = stat.f_bavail * stat.f_frsize
            else:
                import shutil
                disk_free = shutil.disk_usage(custom_args.offload_folder).free
        except Exception as error:
            raise RuntimeError("无法检查磁盘 Offload 目录空间：{}；{}".format(custom_args.offload_folder, error))
    weights = _model_weight_bytes(MODEL_PATH)
    estimate = _estimated_loaded_weight_bytes(weights)
    spill = max(0, estimate - gpu_budget_sum - ram_budget)
    if spill > 0 and custom_args.offload_folder:
        required = int(spill * 1.20) + 512 * MIB
        if disk_free < required:
            raise RuntimeError(
                "GPU 显存和系统内存预算不足以容纳模型，预计需要磁盘 Offload，但卸载目录仅剩 {}，预估至少需要 {}。请清理磁盘空间或更换 Offload 目录。".format(
                    _format_gib(disk_free), _format_gib(required)))
    print("[资源预算] 自动混合分配：GPU 总显存={}，GPU 可分配={}；RAM 总量={}，RAM 当前可用={}，RAM 可分配={}；CPU 线程上限={}/{}；模型权重文件={}，预估加载占用={}；Offload 磁盘可用={}。".format(
        _format_gib(gpu_total_sum), _format_gib(gpu_budget_sum), _format_gib(ram_total), _format_gib(ram_available),
        _format_gib(ram_budget), thread_limit, thread_count, _format_gib(weights), _format_gib(estimate),
        _format_gib(disk_free)))
    print("[资源预算] Accelerate max_memory={}".format(max_memory))
    return max_memory, spill > 0


def normalise_max_memory(mapping):
    result = {}
    for key, value in mapping.items():
        name = key.strip().lower()
        if name.startswith("cuda:"):
            try:
                result[int(name[5:])] = value
            except ValueError:
                raise RuntimeError("无效的 max-memory GPU 设备编号：{}".format(key))
        elif name == "cuda":
            result[0] = value
        elif name in ("cpu", "disk"):
            result[name] = value
        else:
            try:
                result[int(name)] = value
            except ValueError:
                result[name] = value
    return result


def effective_context(config, requested):
    limit = getattr(config, "max_position_embeddings", None)
    if limit is None:
        limit = getattr(config, "n_positions", None)
    if limit is not None and getattr(config, "rope_scaling", None) is None:
        try:
            return min(requested, int(limit))
        except (TypeError, ValueError):
            return requested
    return requested


def _auto(name):
    return getattr(transformers, name, None)


VISION_WORDS = ("conditionalgeneration", "vision2seq", "imagetext", "vl")
# Class names of encoder-decoder text generators (BartForConditionalGeneration, MarianMTModel,
# T5WithLMHeadModel, EncoderDecoderModel); encoders, classifiers and other heads of the same
# families do not carry them.
SEQ2SEQ_HEADS = ("conditionalgeneration", "mtmodel", "lmheadmodel", "encoderdecodermodel")
# Heads of encoder-only models. The library offers a causal class for many encoder families (BERT,
# RoBERTa, XLM-R), which would load such a checkpoint with a fresh, untrained language-model head.
ENCODER_HEADS = ("formaskedlm", "fortokenclassification", "forquestionanswering", "formultiplechoice")


def is_plain_seq2seq(config, arch):
    # Encoder-decoder text models (T5, BART, Marian) carry "ConditionalGeneration" in their class
    # names just like vision-language models; only the latter have a vision configuration.
    return (bool(getattr(config, "is_encoder_decoder", False)) and getattr(config, "vision_config", None) is None
            and "vl" not in arch and "vision" not in arch and any(word in arch for word in SEQ2SEQ_HEADS))


def is_encoder_only(config, names):
    """Every named class is a bare base model (BertModel, T5EncoderModel) or an encoder's head."""
    auto_map = getattr(config, "auto_map", None)
    # Remote code may name its base class while registering a causal one (ChatGLMModel).
    if isinstance(auto_map, dict) and "AutoModelForCausalLM" in auto_map:
        return False
    return bool(names) and all(
        (name.endswith("model") and not name.endswith(SEQ2SEQ_HEADS)) or name.endswith(ENCODER_HEADS)
        for name in names)


def choose_model_kind(config, arch):
    """The kind a configuration loads as; None leaves it to the causal, then the generic class."""
    if ("whisper" in arch or "speechseq2seq" in arch) and _auto("AutoModelForSpeechSeq2Seq") is not None:
        return "audio-transcription"
    text_seq2seq = is_plain_seq2seq(config, arch)
    if not text_seq2seq and any(word in arch for word in VISION_WORDS):
        return "vision-language-generation"
    if "sequenceclassification" in arch and _auto("AutoModelForSequenceClassification") is not None:
        return "sequence-classification"
    if "seq2seq" in arch or text_seq2seq:
        return "seq2seq-generation"
    if is_encoder_only(config, arch.split()):
        return "feature-extraction"
    return None


def encoder_class(config):
    """The library's own class for an encoder split off an encoder-decoder family (T5EncoderModel):
    the generic class would build the whole encoder-decoder, which cannot run without decoder input."""
    for name in getattr(config, "architectures", None) or []:
        if name.lower().endswith("encodermodel") and _auto(name) is not None:
            return _auto(name)
    return transformers.AutoModel


def load_model():
    global model, tokenizer, processor, model_kind, load_error
    try:
        trust = args.trust_remote_code
        config = transformers.AutoConfig.from_pretrained(MODEL_PATH, local_files_only=True, trust_remote_code=trust)
        arch = " ".join(getattr(config, "architectures", None) or []).lower()
        args.max_context = effective_context(config, args.max_context)
        dtype = choose_dtype()
        if custom_args.device_map:
            device_map = custom_args.device_map
        elif args.device == "auto" or (args.device == "cuda" and cuda_available()):
            device_map = "auto"
        else:
            device_map = None
        options = {"config": config, "trust_remote_code": trust, "local_files_only": True, "torch_dtype": dtype}
        profile = read_hardware_profile()
        print("[资源预算] PyTorch CPU 线程上限：{}".format(_configure_cpu_threads(profile)))
        if device_map is None and not custom_args.max_memory:
            total, available = _read_system_memory_bytes()
            safe = _safe_ram_budget(total, available)
            estimate = _estimated_loaded_weight_bytes(_model_weight_bytes(MODEL_PATH))
            if estimate > safe:
                raise RuntimeError(
                    "当前将使用纯 CPU 加载，但模型权重文件大小已经超过系统可安全使用的 RAM 预算：权重约 {}，可分配 RAM 约 {}。请启用可用 GPU，关闭其他占用内存的程序，或为模型使用更低精度/量化版本。".format(
                        _format_gib(estimate), _format_gib(safe)))
        if device_map is not None and not custom_args.max_memory:
            budget, spill = _build_automatic_memory_budget()
            options["max_memory"] = budget
            if spill:
                options["offload_state_dict"] = True
        if custom_args.max_memory:
            options["max_memory"] = normalise_max_memory(custom_args.max_memory)
        if custom_args.attn_implementation:
            options["attn_implementation"] = custom_args.attn_implementation
        if custom_args.low_cpu_mem_usage is not None:
            options["low_cpu_mem_usage"] = custom_args.low_cpu_mem_usage
        if custom_args.use_safetensors is not None:
            options["use_safetensors"] = custom_args.use_safetensors
        if custom_args.offload_folder:
            options["offload_folder"] = custom_args.offload_folder
        if custom_args.revision:
            options["revision"] = custom_args.revision
        if custom_args.load_in_4bit:
            options["load_in_4bit"] = True
        if custom_args.load_in_8bit:
            options["load_in_8bit"] = True
        options["device_map"] = device_map

        placed_whole = []

        def load(loader):
            try:
                return loader.from_pretrained(MODEL_PATH, **options)
            except ValueError as error:
                # Classes without split rules (BERT-style classifiers, for one) refuse an automatic
                # device map; such a model goes whole to the device instead, unless the user asked
                # for the map.
                if custom_args.device_map or options.get("device_map") is None or "_no_split_modules" not in str(error):
                    raise
            whole = {k: v for k, v in options.items() if k not in ("device_map", "max_memory", "offload_state_dict")}
            placed_whole.append(True)
            return loader.from_pretrained(MODEL_PATH, **whole)

        def tokenizer_or_none():
            try:
                return transformers.AutoTokenizer.from_pretrained(MODEL_PATH, trust_remote_code=trust, local_files_only=True)
            except Exception:
                return None

        chosen = choose_model_kind(config, arch)
        if chosen == "audio-transcription":
            processor = transformers.AutoProcessor.from_pretrained(MODEL_PATH, trust_remote_code=trust, local_files_only=True)
            tokenizer = getattr(processor, "tokenizer", None)
            model = load(transformers.AutoModelForSpeechSeq2Seq)
            model_kind = chosen
        elif chosen == "vision-language-generation":
            processor = transformers.AutoProcessor.from_pretrained(MODEL_PATH, trust_remote_code=trust, local_files_only=True)
            tokenizer = getattr(processor, "tokenizer", None) or tokenizer_or_none()
            auto_map = getattr(config, "auto_map", None) or {}
            if isinstance(auto_map, dict) and "AutoModel" in auto_map:
                if not trust:
                    raise RuntimeError("该视觉语言模型通过 config.json 的 auto_map 注册了自定义 AutoModel，请勾选“允许执行模型仓库自定义代码（trust_remote_code）”后再启动。")
                model = load(transformers.AutoModel)
            else:
                loader = _auto("AutoModelForImageTextToText") or _auto("AutoModelForVision2Seq")
                if loader is None:
                    raise RuntimeError("当前 Transformers 版本没有可用的视觉语言模型自动加载类")
                model = load(loader)
            model_kind = chosen
        elif chosen == "sequence-classification":
            tokenizer = transformers.AutoTokenizer.from_pretrained(MODEL_PATH, trust_remote_code=trust, local_files_only=True)
            model = load(transformers.AutoModelForSequenceClassification)
            model_kind = chosen
        elif chosen == "seq2seq-generation":
            seq2seq = _auto("AutoModelForSeq2SeqLM")
            if seq2seq is None:
                raise RuntimeError("当前 Transformers 版本不支持 Seq2Seq 自动加载")
            tokenizer = transformers.AutoTokenizer.from_pretrained(MODEL_PATH, trust_remote_code=trust, local_files_only=True)
            model = load(seq2seq)
            model_kind = chosen
        elif chosen == "feature-extraction":
            tokenizer = tokenizer_or_none()
            model = load(encoder_class(config))
            model_kind = chosen
        else:
            tokenizer = tokenizer_or_none()
            causal = _auto("AutoModelForCausalLM")
            causal_error = None
            loaded = None
            if causal is not None:
                try:
                    loaded = load(causal)
                    kind = "text-generation"
                except Exception as error:
                    causal_error = error
            if loaded is None:
                try:
                    loaded = load(transformers.AutoModel)
                    kind = "feature-extraction"
                except Exception as error:
                    if causal_error is not None:
                        raise RuntimeError("生成模型加载失败：{}；通用模型加载失败：{}".format(causal_error, error))
                    raise
            model_kind = kind
            model = loaded
        if device_map is None or placed_whole:
            model = model.to("cpu" if args.device == "cpu" or not cuda_available() else "cuda")
        model.eval()
    except Exception as error:
        load_error = "{}: {}".format(type(error).__name__, error)
        raise


class ChatMessage(BaseModel):
    role: str
    content: Any


class ChatRequest(BaseModel):
    model: Optional[str] = None
    messages: List[ChatMessage]
    stream: bool = False
    temperature: float = 0.7
    top_p: float = 0.9
    max_tokens: Optional[int] = None
    # The newer name of the same limit; max_tokens wins when both are given.
    max_completion_tokens: Optional[int] = None


class EmbeddingRequest(BaseModel):
    model: Optional[str] = None
    input: Any
    encoding_format: Optional[str] = None


class AudioTranscriptionRequest(BaseModel):
    audio: str
    language: Optional[str] = None
    task: str = "transcribe"


class ClassificationRequest(BaseModel):
    input: Any


def error_name(error):
    return "{}: {}".format(type(error).__name__, error)


ERROR_CODES = {400: "bad_request", 404: "not_found", 405: "method_not_allowed", 422: "invalid_request_body",
               500: "server_error", 503: "model_loading"}


class Refusal(HTTPException):
    """A refusal whose error code says more than its status: a 503 may mean loading, too many
    waiting answers, a wait that ran out or a server that stops."""

    def __init__(self, status_code, detail, code):
        super().__init__(status_code=status_code, detail=detail)
        self.code = code


def error_body(status, detail, message, code=None):
    # "detail" is what the chat page and existing callers read; OpenAI-style clients read "error".
    return {"detail": detail,
            "error": {"message": message, "type": "invalid_request_error" if status < 500 else "server_error",
                      "code": code or ERROR_CODES.get(status, "http_{}".format(status))}}


def install_error_replies(app):
    @app.exception_handler(StarletteHTTPException)
    async def http_refusal(request, error):
        return JSONResponse(error_body(error.status_code, error.detail, str(error.detail), getattr(error, "code", None)),
                            status_code=error.status_code, headers=getattr(error, "headers", None))

    @app.exception_handler(RequestValidationError)
    async def invalid_body(request, error):
        problems = jsonable_encoder(error.errors())
        text = "; ".join("{}: {}".format(".".join(str(part) for part in item.get("loc", ())), item.get("msg", ""))
                         for item in problems if isinstance(item, dict))
        return JSONResponse(error_body(422, problems, "请求体格式无效：{}".format(text)), status_code=422)


def guard_loaded():
    if load_error is not None:
        raise HTTPException(status_code=500, detail="模型加载失败：{}".format(load_error))
    if model is None:
        raise HTTPException(status_code=503, detail="模型仍在加载，请稍后重试")


def ensure_loaded():
    guard_loaded()
    if model_kind not in ("text-generation", "seq2seq-generation", "vision-language-generation"):
        raise HTTPException(status_code=400, detail="当前模型任务类型为 {}，不支持聊天生成接口".format(model_kind))
    if tokenizer is None:
        raise HTTPException(status_code=400, detail="当前模型没有可用的 Tokenizer，无法使用聊天流式接口")


def normalise_content(content):
    """Returns (text or parts, images) with only text parts and data-URL image parts kept."""
    if not isinstance(content, list):
        return content, []
    parts = []
    images = []
    for part in content:
        if not isinstance(part, dict):
            continue
        if part.get("type") == "text":
            parts.append({"type": "text", "text": part.get("text") or ""})
        elif part.get("type") == "image_url":
            url = (part.get("image_url") or {}).get("url") if isinstance(part.get("image_url"), dict) else None
            if isinstance(url, str) and url.startswith("data:image/") and "," in url:
                try:
                    from PIL import Image
                    data = base64.b64decode(url.split(",", 1)[1], validate=False)
                    image = Image.open(io.BytesIO(data)).convert("RGB")
                except Exception as error:
                    raise HTTPException(status_code=400, detail="图片解析失败：{}".format(error))
                images.append(image)
                parts.append({"type": "image"})
    return parts, images


def content_text(content):
    if isinstance(content, list):
        return " ".join(part.get("text", "") for part in content if isinstance(part, dict) and part.get("type") == "text")
    return "" if content is None else str(content)


def make_prompt(messages):
    normalised = []
    images = []
    for message in messages:
        content, found = normalise_content(message.content)
        images.extend(found)
        normalised.append({"role": message.role, "content": content})
    if images:
        if processor is None:
            raise HTTPException(status_code=400, detail="当前模型没有视觉处理器，不能接收图片")
        try:
            text = processor.apply_chat_template(normalised, tokenize=False, add_generation_prompt=True)
            return processor(text=text, images=images, return_tensors="pt")
        except Exception as error:
            raise HTTPException(status_code=400, detail="视觉消息模板处理失败：{}".format(error))
    plain = [{"role": m["role"], "content": content_text(m["content"])} for m in normalised]
    if hasattr(tokenizer, "apply_chat_template"):
        try:
            return tokenizer.apply_chat_template(plain, tokenize=True, add_generation_prompt=True,
                                                 return_tensors="pt", return_dict=True)
        except Exception:
            pass
    text = "\n".join("{}: {}".format(m["role"], m["content"]) for m in plain) + "\nassistant:"
    return tokenizer(text, return_tensors="pt")


def _named_inputs(function):
    """(names of the keyword inputs `function` takes, whether it also takes any other), or None
    when its signature cannot be read."""
    try:
        parameters = list(inspect.signature(function).parameters.values())
    except (TypeError, ValueError):
        return None
    names = {p.name for p in parameters if p.kind in (p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY)}
    return names, any(p.kind == p.VAR_KEYWORD for p in parameters)


def accepted_inputs(generating):
    """The input names the loaded model takes, or None when any may be passed.

    A forward pass takes what forward() names, or anything when it has **kwargs. generate() checks
    its inputs by name, as the library does: those of prepare_inputs_for_generation, forward and
    generate itself, and for an encoder-decoder those of the encoder."""
    functions = [getattr(model, "forward", None)]
    if generating:
        functions += [getattr(model, "prepare_inputs_for_generation", None), getattr(model, "generate", None)]
        if getattr(getattr(model, "config", None), "is_encoder_decoder", False):
            try:
                functions.append(model.get_encoder().forward)
            except Exception:
                pass
    names = {getattr(model, "main_input_name", "input_ids")}
    for function in functions:
        if function is None:
            continue
        found = _named_inputs(function)
        if found is None or (found[1] and not generating):
            return None
        names |= found[0]
    return names


def model_inputs(batch, generating=False):
    """The tokenizer's or processor's output without the entries the model does not take: a plain
    fast tokenizer also returns token_type_ids, which a causal model refuses."""
    names = accepted_inputs(generating)
    return {key: value for key, value in dict(batch).items() if names is None or key in names}


def input_device():
    try:
        return next(model.parameters()).device
    except Exception:
        return "cuda" if cuda_available() and args.device != "cpu" else "cpu"


class StopOnEvent(transformers.StoppingCriteria):
    def __init__(self, event):
        self.event = event
        self.fired = False

    def __call__(self, input_ids, scores, **kwargs):
        if self.event.is_set():
            self.fired = True
        return self.fired


def _length(tensor):
    shape = getattr(tensor, "shape", None)
    return int(shape[-1]) if shape is not None and len(shape) >= 1 else 0


MAX_NEW_TOKENS = 1048576


def plan_lengths(prompt_length, wanted, context, shares_positions):
    """(prompt tokens kept, new tokens) for a prompt of prompt_length and an asked answer length.

    Prompt and answer share the model's positions: a prompt that leaves too little room is cut
    from the front so that the asked answer fits, but it keeps at least half of the context (all of
    itself when shorter), so an answer limit near the context size cannot reduce it to nothing.
    Without an asked length the answer gets the rest of the context, and at least a quarter of it.
    """
    context = max(1, context)
    if not shares_positions:
        return min(prompt_length, context), max(1, min(wanted if wanted is not None else context, context, MAX_NEW_TOKENS))
    if wanted is None:
        wanted = max(context - prompt_length, context // 4)
    keep_at_least = min(prompt_length, max(1, context // 2))
    new_tokens = max(1, min(wanted, context - keep_at_least, MAX_NEW_TOKENS))
    return min(prompt_length, max(1, context - new_tokens)), new_tokens


def build_generation_kwargs(request, streamer=None, stop=None):
    with tokenizer_lock:
        inputs = make_prompt(request.messages)
    inputs = inputs.to(input_device()) if hasattr(inputs, "to") else inputs
    ids = inputs.get("input_ids") if hasattr(inputs, "get") else None
    wanted = request.max_tokens if request.max_tokens is not None else request.max_completion_tokens
    keep, new_tokens = plan_lengths(_length(ids) if ids is not None else 0, wanted, args.max_context,
                                    model_kind != "seq2seq-generation")
    if ids is not None and _length(ids) > keep:
        for key in ("input_ids", "attention_mask", "token_type_ids"):
            value = inputs.get(key)
            if value is not None and len(getattr(value, "shape", ())) >= 2:
                inputs[key] = value[..., -keep:]
    prompt_length = _length(inputs.get("input_ids")) if hasattr(inputs, "get") else 0
    kwargs = model_inputs(inputs, generating=True)
    kwargs["max_new_tokens"] = new_tokens
    kwargs["do_sample"] = request.temperature > 0
    kwargs["top_p"] = min(1.0, max(0.01, request.top_p))
    kwargs["pad_token_id"] = getattr(tokenizer, "eos_token_id", None)
    if request.temperature > 0:
        kwargs["temperature"] = min(2.0, max(0.01, request.temperature))
    if streamer is not None:
        kwargs["streamer"] = streamer
    if stop is not None:
        kwargs["stopping_criteria"] = transformers.StoppingCriteriaList([StopOnEvent(stop)])
    return kwargs, prompt_length


def run_generation(kwargs, prompt_length):
    """Generates on the calling thread. Concurrent calls share the model read-only: without
    gradients a forward pass only reads the weights, and each call keeps its own cache."""
    ensure_loaded()
    print("[生成] 开始生成：提示 {} 个 token，最多生成 {} 个新 token".format(prompt_length, kwargs["max_new_tokens"]),
          flush=True)
    with torch.no_grad():
        output = model.generate(**kwargs)
    if stopped_early(kwargs):
        print("[生成] 请求已结束，生成提前停止（已生成 {} 个 token）".format(
            len(generated_ids(output, prompt_length))), flush=True)
    return output


def stopped_early(kwargs):
    """Whether the request's stop event ended the generation before the model ended it."""
    return any(getattr(rule, "fired", False) for rule in kwargs.get("stopping_criteria") or [])


def answer_ending(kwargs, output, prompt_length):
    """The finish reason of a generation, or None when its stop event cut it. A stop that comes
    after the model ended the answer by itself leaves the answer whole."""
    if stopped_early(kwargs):
        return None
    return finish_reason(generated_ids(output, prompt_length), kwargs["max_new_tokens"])


def _id_list(value):
    return [int(item) for item in (value.tolist() if hasattr(value, "tolist") else list(value))]


def _end_token_ids():
    ids = set()
    for source in (tokenizer, getattr(model, "generation_config", None)):
        value = getattr(source, "eos_token_id", None)
        for item in (value if isinstance(value, (list, tuple)) else [value]):
            if isinstance(item, int):
                ids.add(item)
    return ids


def generated_ids(output, prompt_length):
    """The answer's token ids within the first output: after the prompt, or after the decoder's start token."""
    first = _id_list(output[0])
    return first[1:] if model_kind == "seq2seq-generation" else first[prompt_length:]


def finish_reason(answer_ids, max_new_tokens):
    # "length": the answer used its whole budget without ending on an end-of-sequence token.
    if len(answer_ids) >= max_new_tokens and not (answer_ids and answer_ids[-1] in _end_token_ids()):
        return "length"
    return "stop"


def create_app():
    app = FastAPI(title="Kembry Transformers Runtime", docs_url=None, redoc_url=None, openapi_url=None)
    install_error_replies(app)

    @app.get("/kembry-icon.png")
    def kembry_icon():
        icon = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                            "icons", "128x128@2x.png")
        if not os.path.isfile(icon):
            raise HTTPException(status_code=404, detail="Kembry 图标文件不存在")
        return FileResponse(icon, media_type="image/png", headers={"Cache-Control": "public, max-age=86400"})

    @app.get("/")
    def home():
        return HTMLResponse(HTML)

    @app.get("/health")
    def health():
        if load_error is not None:
            return {"status": "error", "error": load_error}
        return {"status": "ok" if model is not None else "loading", "model": MODEL_NAME, "kind": model_kind}

    @app.get("/v1/models")
    def list_models():
        return {"object": "list", "data": [{"id": MODEL_NAME, "object": "model", "owned_by": "kembry"}]}

    def input_list(value):
        items = value if isinstance(value, list) else [value]
        if not all(isinstance(item, str) for item in items):
            raise HTTPException(status_code=400, detail="input 必须是字符串或字符串数组")
        return items

    @app.post("/v1/embeddings")
    def embeddings(request: EmbeddingRequest):
        guard_loaded()
        if tokenizer is None:
            raise HTTPException(status_code=400, detail="当前模型没有可用 Tokenizer，无法生成文本向量")
        items = input_list(request.input)
        encoding = request.encoding_format or "float"
        if encoding not in ("float", "base64"):
            raise HTTPException(status_code=400, detail="encoding_format 只能是 float 或 base64")
        try:
            with tokenizer_lock:
                batch = tokenizer(items, padding=True, truncation=True, max_length=args.max_context, return_tensors="pt")
            batch = batch.to(input_device())
            with torch.no_grad():
                output = model(**model_inputs(batch))
            hidden = output.last_hidden_state
            mask = batch.get("attention_mask")
            if mask is not None:
                weights = mask.unsqueeze(-1).to(hidden.dtype)
                pooled = (hidden * weights).sum(dim=1) / weights.sum(dim=1).clamp(min=1e-9)
            else:
                pooled = hidden.mean(dim=1)
            pooled = torch.nn.functional.normalize(pooled, p=2, dim=1)
            vectors = pooled.float().cpu().tolist()
            count = int(batch["input_ids"].shape[0] * batch["input_ids"].shape[1])
        except HTTPException:
            raise
        except Exception as error:
            raise HTTPException(status_code=500, detail="Embedding 推理失败：{}".format(error_name(error)))
        if encoding == "base64":
            # Little-endian float32, the layout OpenAI-style clients decode.
            vectors = [base64.b64encode(struct.pack("<{}f".format(len(v)), *v)).decode("ascii") for v in vectors]
        return {"object": "list",
                "data": [{"object": "embedding", "index": i, "embedding": v} for i, v in enumerate(vectors)],
                "model": MODEL_NAME, "usage": {"prompt_tokens": count, "total_tokens": count}}

    @app.post("/v1/audio/transcriptions")
    def audio_transcriptions(request: AudioTranscriptionRequest):
        guard_loaded()
        if model_kind != "audio-transcription" or processor is None:
            raise HTTPException(status_code=400, detail="当前模型不是支持的语音识别架构")
        try:
            import soundfile
            audio = request.audio
            if audio.startswith("data:") and "," in audio:
                audio = audio.split(",", 1)[1]
            samples, rate = soundfile.read(io.BytesIO(base64.b64decode(audio)), dtype="float32")
            if getattr(samples, "ndim", 1) > 1:
                samples = samples.mean(axis=1)
            with tokenizer_lock:
                features = processor(samples, sampling_rate=rate, return_tensors="pt").to(input_device())
            options = {}
            if request.language:
                try:
                    options["forced_decoder_ids"] = processor.get_decoder_prompt_ids(language=request.language, task=request.task)
                except Exception:
                    pass
            with transcription_lock:
                with torch.no_grad():
                    output = model.generate(**model_inputs(features, generating=True), **options)
            with tokenizer_lock:
                text = processor.batch_decode(output, skip_special_tokens=True)[0].strip()
        except Exception as error:
            raise HTTPException(status_code=500, detail="语音识别失败：{}".format(error_name(error)))
        return {"text": text}

    @app.post("/v1/classify")
    def classify(request: ClassificationRequest):
        guard_loaded()
        if model_kind != "sequence-classification":
            raise HTTPException(status_code=400, detail="当前模型不是文本分类架构")
        items = input_list(request.input)
        try:
            with tokenizer_lock:
                batch = tokenizer(items, padding=True, truncation=True, max_length=args.max_context, return_tensors="pt")
            batch = batch.to(input_device())
            with torch.no_grad():
                logits = model(**model_inputs(batch)).logits
            scores = torch.softmax(logits, dim=-1).float().cpu().tolist()
            id2label = getattr(model.config, "id2label", None) or {}
            data = []
            for i, row in enumerate(scores):
                labels = []
                for index, score in enumerate(row):
                    label = id2label.get(index, id2label.get(str(index), index))
                    labels.append({"label": str(label), "score": score})
                data.append({"index": i, "labels": labels})
        except Exception as error:
            raise HTTPException(status_code=500, detail="分类推理失败：{}".format(error_name(error)))
        return {"data": data}

    @app.post("/v1/chat/completions")
    async def chat_completions(request: ChatRequest, http: Request):
        # Asynchronous: a waiting or running answer holds no request thread, and the handler
        # watches its client while the generation runs on a thread of its own.
        ensure_loaded()
        if request.stream:
            return stream_chat(request, http)
        return await plain_chat(request, http)

    return app


# Answers that generate at the same time. Each keeps its own cache of keys and values beside the
# shared weights, so memory bounds how many.
GENERATION_SLOTS = 4
# Answers that may wait for a slot; more are refused at once.
WAITING_LIMIT = 64
# The longest wait for a slot, and for the next piece of a running answer.
WAIT_SECONDS = 600
# How often a waiting or streaming answer asks whether its client is still there.
POLL_SECONDS = 0.25
# A stream waiting for a slot sends an event-stream comment this often, so its client sees it alive.
KEEPALIVE_SECONDS = 15

# Stop events of the answers waiting or generating, so that a server shutdown can end them all.
active_stops = set()
active_stops_lock = threading.Lock()
# Set once a shutdown began: an answer that starts after it is born stopped, since the server still
# reads requests on open connections for a moment and waits for every answer it began.
shutdown_began = threading.Event()
# After a stop signal the process ends within this many seconds, whatever its clients do: running
# answers stop at their next token and end with their error, a client that never finishes its
# request or never reads its reply is dropped.
STOP_SECONDS = 5


def stop_all_generations():
    with active_stops_lock:
        shutdown_began.set()
        for event in list(active_stops):
            event.set()


class StopSignal:
    """What a stop signal sets going. Its handler runs on the event loop's thread between any two
    steps of that thread, even while it holds a lock, so the handler only records the stop, which
    the loop reads before it starts an answer, and writes one byte to a pipe: a thread of its own
    stops the running answers and, at the deadline, ends the process."""

    def __init__(self):
        self.requested = False
        self._wake = None

    def arm(self, seconds):
        wake_read, self._wake = os.pipe()

        def run():
            os.read(wake_read, 1)
            deadline = time.monotonic() + seconds
            stop_all_generations()
            # A graceful end exits the process before this wakes; the server otherwise waits for
            # every open request, however slowly its client sends or reads.
            time.sleep(max(0.0, deadline - time.monotonic()))
            print("[服务] 停止信号后 {} 秒仍未退出，强制结束进程".format(seconds), flush=True)
            os._exit(1)
        threading.Thread(target=run, name="kembry-stop", daemon=True).start()

    def request(self):
        """Safe in a signal handler: takes no lock and waits for nothing. One byte at most is
        written, so the write never blocks on a full pipe."""
        if self.requested:
            return
        self.requested = True
        if self._wake is not None:
            try:
                os.write(self._wake, b"x")
            except OSError:
                pass


stop_signal = StopSignal()


def stopping():
    """A shutdown began, or a stop signal came that the stopping thread has not passed on yet."""
    return shutdown_began.is_set() or stop_signal.requested


def slot_count():
    # Offloaded layers are moved onto the device and back around every forward pass, and 8-bit
    # layers convert their weights during the first one: such a model generates one answer at a time.
    devices = {str(device) for device in (getattr(model, "hf_device_map", None) or {}).values()}
    offloaded = "disk" in devices or ("cpu" in devices and bool(devices - {"cpu", "disk"}))
    return 1 if offloaded or getattr(custom_args, "load_in_8bit", False) else GENERATION_SLOTS


class GenerationSlots:
    """Bounds the generations running at once. A waiter is a future on the event loop and holds no
    thread; a freed slot passes to the longest waiter. Used on the event loop only."""

    def __init__(self, limit, waiting_limit):
        self.limit = limit
        self.waiting_limit = waiting_limit
        self.running = 0
        self.waiting = collections.deque()

    def join(self, loop):
        """A future that is done once the caller holds a slot; refused when too many already wait."""
        turn = loop.create_future()
        if self.running < self.limit and not self.waiting:
            self.running += 1
            turn.set_result(True)
        elif len(self.waiting) >= self.waiting_limit:
            raise Refusal(503, "等待生成的请求过多，请稍后重试", "server_overloaded")
        else:
            self.waiting.append(turn)
        return turn

    def leave(self):
        while self.waiting:
            turn = self.waiting.popleft()
            if not turn.done():
                turn.set_result(True)
                return
        self.running -= 1

    def give_up(self, turn):
        """For a caller that stops waiting, or never starts with the slot it was given."""
        if turn.done() and not turn.cancelled():
            self.leave()
        else:
            turn.cancel()
            if turn in self.waiting:
                self.waiting.remove(turn)


_slots = None


def generation_slots():
    global _slots
    if _slots is None:
        _slots = GenerationSlots(slot_count(), WAITING_LIMIT)
    return _slots


class Generation:
    """One chat answer: its place among the slots, its stop event and its worker thread."""

    def __init__(self, http):
        self.http = http
        self.loop = asyncio.get_running_loop()
        self.stop = threading.Event()
        self.turn = generation_slots().join(self.loop)
        self.started = False
        self.closed = False
        self.signal = None
        with active_stops_lock:
            active_stops.add(self.stop)
            if stopping():
                self.stop.set()

    async def watch(self, future, seconds, stoppable=True):
        """Waits up to `seconds` for `future`: "done", "gone" (the client left), "stopped" (the
        server stops) or "later"."""
        deadline = self.loop.time() + seconds
        while True:
            # A stop wins over a slot already given: nothing starts once the server stops.
            if stoppable and (self.stop.is_set() or stop_signal.requested):
                return "stopped"
            if future.done():
                return "done"
            if await self.http.is_disconnected():
                return "gone"
            left = deadline - self.loop.time()
            if left <= 0:
                return "later"
            await asyncio.wait({future}, timeout=min(POLL_SECONDS, left))

    def start(self, work):
        """Runs work() on a thread of its own; returns a future of (value, error). The slot is given
        back when that thread ends, which may be after the request has ended."""
        self.started = True
        result = self.loop.create_future()

        def run():
            value = error = None
            try:
                value = work()
            except BaseException as caught:
                error = caught
            self.call(self._finished, result, value, error)

        threading.Thread(target=run, name="kembry-generation", daemon=True).start()
        return result

    def call(self, function, *values):
        """From the worker thread: runs function on the event loop, in call order."""
        try:
            self.loop.call_soon_threadsafe(function, *values)
        except RuntimeError:
            pass  # the loop has closed: the server is gone

    def _finished(self, result, value, error):
        generation_slots().leave()
        if not result.done():
            result.set_result((value, error))
        self.wake()

    def wake(self):
        if self.signal is not None and not self.signal.done():
            self.signal.set_result(None)

    def close(self):
        """The request is over: stop generating, and give back a slot that no thread took."""
        if self.closed:
            return
        self.closed = True
        self.stop.set()
        with active_stops_lock:
            active_stops.discard(self.stop)
        if not self.started:
            generation_slots().give_up(self.turn)


def waited_too_long():
    return "等待空闲的生成位置超过 {} 秒，请稍后重试".format(WAIT_SECONDS)


CANCELLED = "请求已取消：服务正在停止"


def shutting_down():
    return Refusal(503, CANCELLED, "server_shutting_down")


def answer_plain(request, stop):
    try:
        kwargs, prompt_length = build_generation_kwargs(request, stop=stop)
        output = run_generation(kwargs, prompt_length)
        reason = answer_ending(kwargs, output, prompt_length)
        if reason is None:
            raise shutting_down()  # a shutdown cut the answer short
        with tokenizer_lock:
            text = tokenizer.decode(generated_ids(output, prompt_length), skip_special_tokens=True)
    except HTTPException:
        raise
    except Exception as error:
        raise HTTPException(status_code=500, detail="推理失败：{}".format(error_name(error)))
    return {"id": "kembry-chat", "object": "chat.completion",
            "choices": [{"index": 0, "message": {"role": "assistant", "content": text}, "finish_reason": reason}]}


async def plain_chat(request, http):
    job = Generation(http)
    try:
        state = await job.watch(job.turn, WAIT_SECONDS)
        if state == "later":
            raise Refusal(503, waited_too_long(), "generation_timeout")
        if state != "done":
            raise shutting_down()
        result = job.start(lambda: answer_plain(request, job.stop))
        # A client that goes away ends this wait, and close() below stops its generation. A server
        # shutdown sets the stop event itself; the generation then ends at its next token.
        state = await job.watch(result, float("inf"), stoppable=False)
        if state != "done":
            raise shutting_down()  # nobody is left to read it
        value, error = result.result()
        if error is not None:
            raise error
        return value
    finally:
        job.close()


class GenerationStream(StreamingResponse):
    """A streamed answer whose generation is stopped however the response ends.

    Starlette always awaits the response object; its own end (finished, failed, cancelled when the
    client goes away, or the send failing on a closed connection) reaches this finally, which a
    body generator abandoned mid-iteration would only reach when garbage collection gets to it.
    """

    def __init__(self, content, job, **kwargs):
        super().__init__(content, **kwargs)
        self.job = job

    async def __call__(self, scope, receive, send):
        try:
            await super().__call__(scope, receive, send)
        finally:
            self.job.close()


class PieceStreamer(transformers.TextStreamer):
    """Hands each finished piece of text, with the token count of the whole answer so far, to
    `deliver`. Runs on the generation thread, so counting stays off the event loop."""

    def __init__(self, deliver):
        super().__init__(tokenizer, skip_prompt=True, skip_special_tokens=True)
        self.deliver = deliver
        self.answer = ""

    def put(self, value):
        with tokenizer_lock:
            super().put(value)

    def end(self):
        with tokenizer_lock:
            super().end()

    def on_finalized_text(self, text, stream_end=False):
        if text:
            self.answer += text
            self.deliver(text, len(self.tokenizer.encode(self.answer, add_special_tokens=False)))


def _chunk(delta, reason=None):
    return "data: " + json.dumps({"id": "kembry-chat", "object": "chat.completion.chunk",
                                  "choices": [{"index": 0, "delta": delta, "finish_reason": reason}]},
                                 ensure_ascii=False) + "\n\n"


def _error_event(message):
    return "data: " + json.dumps({"error": {"message": message}}, ensure_ascii=False) + "\n\n"


def stream_chat(request, http):
    job = Generation(http)  # refused before the stream begins when too many answers wait
    pieces = collections.deque()
    outcome = {}

    def arrived(text, count):
        pieces.append((text, count))
        job.wake()

    def work():
        streamer = PieceStreamer(lambda text, count: job.call(arrived, text, count))
        kwargs, prompt_length = build_generation_kwargs(request, streamer, job.stop)
        output = run_generation(kwargs, prompt_length)
        outcome["reason"] = answer_ending(kwargs, output, prompt_length)

    async def body():
        loop = asyncio.get_running_loop()
        try:
            waited = 0
            while True:
                state = await job.watch(job.turn, KEEPALIVE_SECONDS)
                if state != "later" or waited + KEEPALIVE_SECONDS >= WAIT_SECONDS:
                    break
                waited += KEEPALIVE_SECONDS
                yield ": waiting\n\n"
            if state == "gone":
                return
            if state != "done":
                yield _error_event(CANCELLED if state == "stopped" else waited_too_long())
                yield "data: [DONE]\n\n"
                return
            result = job.start(work)
            started = time.time()
            last_piece = loop.time()
            first = True
            failure = None
            while True:
                while pieces:
                    piece, generated = pieces.popleft()
                    delta = {"content": piece, "generated_tokens": generated,
                             "tokens_per_second": generated / max(time.time() - started, 0.000001)}
                    if first:
                        delta = dict({"role": "assistant"}, **delta)
                        first = False
                    yield _chunk(delta)
                    last_piece = loop.time()
                if result.done():
                    break
                job.signal = loop.create_future()
                # A server shutdown sets the stop event, and the worker then ends by itself.
                state = await job.watch(job.signal, last_piece + WAIT_SECONDS - loop.time(), stoppable=False)
                job.signal = None
                if state == "gone":
                    return
                if state == "later":
                    failure = "{} 秒内没有生成新的文本，生成已停止".format(WAIT_SECONDS)
                    break
            error = result.result()[1] if result.done() else None
            if failure is not None:
                yield _error_event(failure)
            elif isinstance(error, HTTPException):
                yield _error_event("HTTPException: {}".format(error.detail))
            elif error is not None:
                yield _error_event(error_name(error))
            elif outcome.get("reason") is not None:
                yield _chunk({"role": "assistant"} if first else {}, outcome["reason"])
            else:
                # Cut by the stop event while the client still reads: only a shutdown sets it then.
                yield _error_event(CANCELLED)
            yield "data: [DONE]\n\n"
        finally:
            job.close()

    return GenerationStream(body(), job, media_type="text/event-stream",
                            headers={"Cache-Control": "no-cache", "X-Accel-Buffering": "no"})


HTML = r"""<!DOCTYPE html>
<html lang="zh-CN" data-theme="dark">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Kembry · Transformers</title>
<style>
:root,[data-theme="dark"]{--page-bg:#0d0d0d;--sidebar-bg:#1b1b1b;--header-bg:#171d26;--panel-bg:#171d26;--panel-border:#303b49;--text-main:#e8edf4;--text-muted:#8c9aab;--message-user:#173f2a;--message-assistant:#202834;--history-hover:#2a2a2a;--history-active:#303030;--field-bg:#252525;--button-bg:#232c38;--button-border:#394555;--button-text:#dbe4ef;--shadow:rgba(0,0,0,.35)}
[data-theme="light"]{--page-bg:#f5f7fa;--sidebar-bg:#ffffff;--header-bg:#ffffff;--panel-bg:#ffffff;--panel-border:#dce2e9;--text-main:#202938;--text-muted:#68778a;--message-user:#e1f5e8;--message-assistant:#ffffff;--history-hover:#f0f3f6;--history-active:#e8edf3;--field-bg:#f4f6f8;--button-bg:#edf1f5;--button-border:#d5dde6;--button-text:#344256;--shadow:rgba(25,40,60,.12)}
*{box-sizing:border-box}body{margin:0;height:100vh;display:flex;background:var(--page-bg);color:var(--text-main);font-family:system-ui,-apple-system,"Segoe UI","Microsoft YaHei",sans-serif}
button{background:var(--button-bg);border:1px solid var(--button-border);color:var(--button-text);border-radius:8px;padding:6px 12px;cursor:pointer}button:disabled{opacity:.5;cursor:default}
#sidebar{width:270px;background:var(--sidebar-bg);border-right:1px solid var(--panel-border);display:flex;flex-direction:column;padding:12px;gap:8px}
#sidebar.collapsed{width:64px}#sidebar.collapsed>*:not(#expand){display:none}#expand{display:none}#sidebar.collapsed #expand{display:block}
.brand{font-size:20px;color:#20c057}.brand b{font-weight:800}.brand span{color:var(--text-main)}
#search{background:var(--field-bg);border:1px solid var(--panel-border);color:var(--text-main);border-radius:8px;padding:6px}
#history{flex:1;overflow:auto;list-style:none;margin:0;padding:0}#history li{display:flex;padding:6px;border-radius:6px;cursor:pointer}#history li:hover{background:var(--history-hover)}#history li.active{background:var(--history-active)}#history li span{flex:1;overflow:hidden;text-overflow:ellipsis;white-space:nowrap}#history li button{visibility:hidden;padding:0 6px}#history li:hover button{visibility:visible}
.muted{color:var(--text-muted);font-size:12px}.theme-switch{display:flex;gap:4px}.theme-switch button[aria-pressed="true"]{border-color:#20b85a}
#chat{flex:1;display:flex;flex-direction:column;align-items:center;min-width:0}
#messages,#composer{width:min(920px,calc(100% - 32px))}#messages{flex:1;overflow:auto;padding:16px 0}
.msg{max-width:88%;margin:8px 0;padding:10px 14px;border-radius:12px;box-shadow:0 1px 3px var(--shadow);white-space:normal;word-break:break-word}
.msg.user{background:var(--message-user);margin-left:auto;white-space:pre-wrap}.msg.assistant{background:var(--message-assistant);margin-right:auto}.msg.failed{color:#ff9a9a}
.msg img{max-width:240px;max-height:150px;display:block;margin-bottom:6px;cursor:pointer}
.thinking{color:var(--text-muted);opacity:.62;font-size:.94em}pre{background:#11151c;color:#e8edf4;padding:10px;border-radius:8px;overflow:auto;position:relative}pre .copy{position:absolute;top:4px;right:4px;font-size:12px}
blockquote{border-left:3px solid #20b85a;margin:4px 0;padding-left:10px}table{border-collapse:collapse}td,th{border:1px solid var(--panel-border);padding:4px 8px}
#empty{text-align:center;margin-top:20vh}#empty h1{font-size:44px;font-weight:800;margin:0}
#composer{position:relative;background:var(--panel-bg);border:1px solid var(--panel-border);border-radius:14px;padding:10px;margin-bottom:16px}#composer.drag{outline:2px solid #20b85a}
#status{position:absolute;right:8px;top:-26px;font-size:12px;color:var(--text-muted);background:var(--panel-bg);padding:2px 8px;border-radius:8px}#status[hidden]{display:none}
#input{width:100%;min-height:74px;max-height:240px;resize:vertical;background:var(--field-bg);color:var(--text-main);border:1px solid var(--panel-border);border-radius:8px;padding:8px}
.row{display:flex;gap:8px;align-items:center;margin-top:8px}.row .grow{flex:1}#send{background:#20b85a;color:#fff;border-color:#20b85a}
#preview{position:relative;display:inline-block}#preview img{max-width:180px;max-height:120px}#preview[hidden]{display:none}
#viewer{position:fixed;inset:0;background:rgba(0,0,0,.85);display:flex;align-items:center;justify-content:center}#viewer[hidden]{display:none}#viewer img{max-width:92vw;max-height:90vh}
@media (max-width:700px){#sidebar{position:fixed;z-index:2;height:100%}#sidebar.collapsed{width:58px;position:static}}
@media (max-width:600px){.msg{max-width:96%}}
</style>
</head>
<body>
<aside id="sidebar">
<button id="expand" title="展开侧边栏">☰</button>
<div class="row"><div class="brand grow"><b>Kem</b><span>bry</span></div><button id="collapse" title="收起侧边栏">◧</button></div>
<button id="new-chat">✎　新建对话</button>
<input id="search" placeholder="⌕ 搜索对话">
<div class="muted">最近对话</div>
<ul id="history"></ul>
<button id="more" hidden>显示更多</button>
<div class="theme-switch" role="group" aria-label="外观模式"><button data-theme-choice="light">浅色</button><button data-theme-choice="dark">深色</button></div>
</aside>
<main id="chat">
<div id="messages"></div>
<div id="composer">
<div id="status" hidden>正在连接本地模型…</div>
<div id="preview" hidden><img alt=""><button id="remove-image">×</button></div>
<textarea id="input" placeholder="输入消息…（Enter 发送，Shift + Enter 换行）"></textarea>
<div class="row">
<button id="image-button" title="添加图片" hidden>＋</button><span id="image-name" class="muted"></span>
<input id="file" type="file" accept="image/*" hidden>
<button id="clear">清空对话</button>
<span id="model-title" class="grow muted">本地模型对话</span>
<button id="send">发送</button><button id="stop" disabled>停止</button>
</div>
</div>
</main>
<div id="viewer" hidden><img alt=""></div>
<script>
// --- pure functions (also loaded by the tests) ---
function escapeHtml(text){return String(text).replace(/&/g,"&amp;").replace(/</g,"&lt;").replace(/>/g,"&gt;").replace(/"/g,"&quot;").replace(/'/g,"&#39;");}
function contentText(content){if(typeof content==="string")return content;if(Array.isArray(content))return content.filter(function(p){return p&&p.type==="text";}).map(function(p){return p.text||"";}).join(" ");return "";}
function conversationTitle(messages){
  var first=(messages||[]).find(function(m){return m.role==="user";});
  if(!first)return "新建对话";
  var text=Array.from(contentText(first.content).trim().replace(/\s+/g," "));
  var title=text.slice(0,32).join("");
  return title||"图片对话";
}
// Splits streamed text into complete lines; the unfinished rest is carried to the next read.
function splitSseLines(carry,chunk){var all=carry+chunk;var lines=all.split("\n");var rest=lines.pop();return {lines:lines,rest:rest};}
// One "data:" line: null to skip, {error} or {content, speed}.
function parseSseLine(line){
  line=line.replace(/\r$/,"");
  if(!line.startsWith("data:"))return null;
  var data=line.slice(5).trim();
  if(data==="[DONE]")return null;
  var value;try{value=JSON.parse(data);}catch(e){return null;}
  if(value&&value.error)return {error:(value.error&&value.error.message)||"推理失败"};
  var delta=value&&value.choices&&value.choices[0]&&value.choices[0].delta||{};
  return {content:delta.content||"",speed:typeof delta.tokens_per_second==="number"?delta.tokens_per_second:null};
}
function safeHref(address,base){try{var url=new URL(address,base||"http://127.0.0.1/");return ["http:","https:","mailto:"].indexOf(url.protocol)>=0?url.href:null;}catch(e){return null;}}
// The answer is outside text of any length: every scan below goes forward once, and no pattern
// can backtrack over more than a delimiter run, so rendering stays linear in the text's length.
function isSpace(ch){return ch===" "||ch==="\t"||ch==="\n"||ch==="\r"||ch==="\f"||ch==="\v"||(ch>"\u007f"&&/\s/.test(ch));}
// For each position, where the next `ch` is at or after it (-1: none).
function nextIndexes(text,ch){var at=new Int32Array(text.length+1);var next=-1;at[text.length]=-1;for(var i=text.length-1;i>=0;i--){if(text[i]===ch)next=i;at[i]=next;}return at;}
function isAsciiPunct(ch){return typeof ch==="string"&&ch.length===1&&/[!-\/:-@\[-`{-~]/.test(ch);}
// A backslash before ASCII punctuation stands for that character (outside code).
function unescapeText(text){var out="",plain=0;for(var i=0;i<text.length;i++)if(text[i]==="\\"&&isAsciiPunct(text[i+1])){out+=text.slice(plain,i);plain=++i;}return out+text.slice(plain);}
// A code span opened by a run of N backticks closes at the next run of exactly N. The runs are
// listed once by length; `closer(after, n)` finds the first run of n starting at or after `after`.
function backtickRuns(text){var byLength=new Map(),i=text.indexOf("`");
  while(i>=0){var k=runOf(text,i,"`"),list=byLength.get(k);if(!list)byLength.set(k,list=[]);list.push(i);i=text.indexOf("`",i+k);}
  return function(after,n){var list=byLength.get(n);if(!list)return -1;var lo=0,hi=list.length;
    while(lo<hi){var mid=(lo+hi)>>1;if(list[mid]<after)lo=mid+1;else hi=mid;}return lo<list.length?list[lo]:-1;};}
// The code span whose opening run starts at `at`: {end, html}, or {end} past the run when it never closes.
// One space on both sides is stripped, so that `` `x` `` can show a backtick at its edge.
function codeSpanAt(text,at,closer){var n=runOf(text,at,"`"),close=closer(at+n,n);if(close<0)return {end:at+n};
  var code=text.slice(at+n,close);
  if(code.length>=2&&code[0]===" "&&code[code.length-1]===" "&&code.trim())code=code.slice(1,-1);
  return {end:close+n,html:"<code>"+escapeHtml(code)+"</code>"};}
// A link [label](address "title") starting at `open`: {end, html} or {labelEnd} when it is none.
// The address is read from the text as written; a label's code spans and escapes hide its "]".
function readLink(text,open,closer,quote,base){
  var n=text.length,j=open+1;
  while(j<n&&text[j]!=="]"){if(text[j]==="`"){j=codeSpanAt(text,j,closer).end;continue;}j+=text[j]==="\\"&&isAsciiPunct(text[j+1])?2:1;}
  if(j>=n)return {labelEnd:n};
  var none={labelEnd:j};
  if(text[j+1]!=="(")return none;
  // Balanced parentheses, two levels deep, belong to the address, as in .../Foo_(bar).
  var start=j+2,p=start,depth=0;
  for(;p<n;p++){var ch=text[p];if(isSpace(ch))break;if(ch==="\\"&&isAsciiPunct(text[p+1])){p++;continue;}if(ch==="("){if(++depth>2)return none;}else if(ch===")"){if(!depth)break;depth--;}}
  if(p===start||p>=n||depth)return none;
  var end,title="";
  if(text[p]===")")end=p+1;
  else{var q=p;while(q<n&&isSpace(text[q]))q++;if(text[q]!=='"')return none;var r=quote[q+1];if(r<0||text[r+1]!==")")return none;title=unescapeText(text.slice(q+1,r));end=r+2;}
  var label=renderInline(text.slice(open+1,j),base,true);
  var href=safeHref(unescapeText(text.slice(start,p)),base);
  if(!href)return {end:end,html:label};
  return {end:end,html:'<a href="'+escapeHtml(href)+'" target="_blank" rel="noopener noreferrer"'+(title?' title="'+escapeHtml(title)+'"':"")+">"+label+"</a>"};
}
// Emphasis as common renderers take it. A run of "*", "_" or "~~" may open when the character after
// it is no space, and close when the one before it is no space; a run between a punctuation mark and
// a letter only opens or closes toward the punctuation, and "_" inside a word does neither.
function isPunct(ch){return isAsciiPunct(ch)||(ch>"\u007f"&&/[\p{P}\p{S}]/u.test(ch));}
// The character before `at` and the one at `at`, whole code points; beyond the text's ends, a space.
function charBefore(text,at){if(at<=0)return " ";var c=text.charCodeAt(at-1);return c>=0xdc00&&c<=0xdfff&&at>=2?text.slice(at-2,at):text[at-1];}
function charAfter(text,at){return at>=text.length?" ":String.fromCodePoint(text.codePointAt(at));}
// A delimiter run of `count` `ch` at `at`, or null when it can neither open nor close.
function delimiterAt(text,at,count,ch){
  if(ch==="~"&&count!==2)return null;
  var before=charBefore(text,at),after=charAfter(text,at+count);
  var left=!isSpace(after)&&(!isPunct(after)||isSpace(before)||isPunct(before));
  var right=!isSpace(before)&&(!isPunct(before)||isSpace(after)||isPunct(after));
  var open=ch==="_"?left&&(!right||isPunct(before)):left,close=ch==="_"?right&&(!left||isPunct(after)):right;
  return open||close?{ch:ch,count:count,length:count,canOpen:open,canClose:close,open:"",close:""}:null;
}
// Pairs closers with the nearest fitting opener before them, innermost first. For each kind of
// closer, `floor` marks how far down the openers were already searched in vain, so every opener is
// passed over a bounded number of times and the pairing stays linear.
function pairDelimiters(runs){
  var openers=[],floor={};
  function cut(length){openers.length=length;for(var key in floor)if(floor[key]>length)floor[key]=length;}
  function fits(o,c){if(o.ch!==c.ch)return false;if(c.ch==="~")return true;
    // When either run may both open and close, their lengths may not add up to a multiple of three
    // unless both are multiples of three (so that *a**b* stays one emphasis).
    return !((o.canClose||c.canOpen)&&(o.length+c.length)%3===0&&(o.length%3!==0||c.length%3!==0));}
  runs.forEach(function(c){
    if(c.canClose){var key=c.ch+(c.canOpen?"1":"0")+(c.length%3);
      while(c.count>0){var k=openers.length-1,bottom=floor[key]||0;while(k>=bottom&&!fits(openers[k],c))k--;
        if(k<bottom){floor[key]=openers.length;break;}
        var o=openers[k],use=c.ch==="~"?2:(o.count>=2&&c.count>=2?2:1),tag=c.ch==="~"?"del":use===2?"strong":"em";
        o.count-=use;c.count-=use;o.open="<"+tag+">"+o.open;c.close+="</"+tag+">";
        cut(o.count>0?k+1:k);}}
    if(c.count>0&&c.canOpen)openers.push(c);
  });
}
// Code spans and links are taken out first, so that emphasis only ever works on the text itself,
// never inside code or an address.
function renderInline(text,base,inLabel){
  text=String(text).split("\u0000").join("");
  var parts=[],runs=[],n=text.length,plain=0,i=0,noLinkBefore=0;
  var closer=backtickRuns(text),quote=inLabel?null:nextIndexes(text,'"');
  function take(part,end){if(i>plain)parts.push(escapeHtml(text.slice(plain,i)));parts.push(part);i=plain=end;}
  while(i<n){
    var ch=text[i];
    if(ch==="\\"&&isAsciiPunct(text[i+1])){take(escapeHtml(text[i+1]),i+2);continue;}
    if(ch==="`"){var span=codeSpanAt(text,i,closer);if(span.html!==undefined)take(span.html,span.end);else i=span.end;continue;}
    // Every "[" inside a label that led to no link leads to the same "]" and fails the same way.
    if(ch==="["&&!inLabel&&i>=noLinkBefore){var link=readLink(text,i,closer,quote,base);
      if(link.html!==undefined){take(link.html,link.end);continue;}noLinkBefore=link.labelEnd;}
    if(ch==="*"||ch==="_"||ch==="~"){var count=runOf(text,i,ch),run=delimiterAt(text,i,count,ch);
      if(run){runs.push(run);take(run,i+count);}else i+=count;continue;}
    i++;
  }
  if(n>plain)parts.push(escapeHtml(text.slice(plain)));
  pairDelimiters(runs);
  // A closer's used characters are its first ones, an opener's its last ones; the rest stay text.
  return parts.map(function(p){return typeof p==="string"?p:p.close+p.ch.repeat(p.count)+p.open;}).join("").split("\n").join("<br>");
}
// A row's cells; "\|" is a pipe inside its cell, code spans included.
function splitRow(line){var t=line.trim(),cells=[],cell="",i=t.startsWith("|")?1:0,plain=i;
  for(;i<t.length;i++){if(t[i]==="\\"&&t[i+1]==="|"){cell+=t.slice(plain,i);plain=++i;}
    else if(t[i]==="|"){cells.push((cell+t.slice(plain,i)).trim());cell="";plain=i+1;}}
  // A closing pipe ends the last cell rather than opening another.
  if(plain<t.length||!cells.length)cells.push((cell+t.slice(plain)).trim());return cells;}
function isSeparator(line){var cells=splitRow(line);return cells.length>=2&&cells.every(function(c){return /^:?-{3,}:?$/.test(c);});}
// Line shapes, read by forward scans.
function skipSpaces(line,at){while(at<line.length&&isSpace(line[at]))at++;return at;}
function runOf(line,at,ch){var k=at;while(k<line.length&&line[k]===ch)k++;return k-at;}
// Leading spaces and tabs in columns (a tab goes on to the next multiple of four).
function indentOf(line){var col=0;for(var k=0;k<line.length;k++){if(line[k]===" ")col++;else if(line[k]==="\t")col=col-col%4+4;else break;}return col;}
// The line without up to `columns` columns of its indentation.
function dedent(line,columns){var col=0,k=0;
  for(;k<line.length&&col<columns;k++){if(line[k]===" ")col++;else if(line[k]==="\t")col=col-col%4+4;else break;}
  return (col>columns?" ".repeat(col-columns):"")+line.slice(k);}
// The fence (character, run length, indentation) of a line that opens a code block. What follows
// the run is the language and whatever else the writer added, not shown; after backticks it holds
// no backtick, so that ```x``` stays inline code.
function fenceOf(line){var i=skipSpaces(line,0),ch=line[i];if(ch!=="`"&&ch!=="~")return null;var length=runOf(line,i,ch);
  if(length<3||(ch==="`"&&line.indexOf("`",i+length)>=0))return null;return {ch:ch,length:length,indent:indentOf(line)};}
// A fence closes only at a run of its own character at least as long as the opening one, so a
// longer fence can hold an example with a shorter one.
function closesFence(line,fence){var i=skipSpaces(line,0),run=runOf(line,i,fence.ch);return run>=fence.length&&skipSpaces(line,i+run)===line.length;}
function isRule(line){var mark=null,count=0;for(var i=0;i<line.length;i++){var ch=line[i];if(isSpace(ch))continue;
  if(mark===null){if(ch!=="-"&&ch!=="*"&&ch!=="_")return false;mark=ch;}else if(ch!==mark)return false;count++;}return count>=3;}
// A closing run of "#" is dropped only when a space comes before it, so "C#" keeps its "#".
function headingOf(line){var i=0;while(i<3&&line[i]===" ")i++;var level=runOf(line,i,"#"),k=i+level;
  if(level<1||level>6||k>=line.length||!isSpace(line[k]))return null;k=skipSpaces(line,k);
  var end=line.length;while(end>k&&isSpace(line[end-1]))end--;var hashes=end;while(hashes>k&&line[hashes-1]==="#")hashes--;
  if(hashes<end&&(hashes===k||isSpace(line[hashes-1]))){end=hashes;while(end>k&&isSpace(line[end-1]))end--;}
  return {level:level,text:line.slice(k,end)};}
// A list item; a numbered one has at most nine digits, as in common renderers, and keeps its number.
// `indent` is the column of its text: a fence indented that far belongs to the item.
function listItemOf(line){var i=skipSpaces(line,0),k=i,number=null;
  if(line[k]==="-"||line[k]==="+"||line[k]==="*")k++;
  else{while(k-i<10&&line[k]>="0"&&line[k]<="9")k++;if(k===i||k-i>9||(line[k]!=="."&&line[k]!==")"))return null;number=+line.slice(i,k);k++;}
  if(k>=line.length||!isSpace(line[k]))return null;var text=skipSpaces(line,k),marker=indentOf(line)+k-i,gap=text-k;
  return {ordered:number!==null,number:number,text:line.slice(text),indent:marker+(gap>4?1:gap)};}
function isQuote(line){return line[skipSpaces(line,0)]===">";}
function unquote(line){var k=skipSpaces(line,0)+1;return line.slice(k<line.length&&isSpace(line[k])?k+1:k);}
function isTableRow(line){var pipe=false,text=false;for(var i=0;i<line.length;i++){if(line[i]==="|")pipe=true;else if(!isSpace(line[i]))text=true;}return pipe&&text;}
// Bounds that keep an answer's markup proportional to its length: quotes in quotes, table columns.
var QUOTE_DEPTH=32,TABLE_COLUMNS=64;
function renderBlocks(text,base,depth){
  depth=depth||0;
  var lines=text.replace(/\r\n?/g,"\n").split("\n");var out=[];var i=0;
  function quotes(l){return depth<QUOTE_DEPTH&&isQuote(l);}
  function tableAt(k){if(lines[k].indexOf("|")<0||k+1>=lines.length)return false;var cells=splitRow(lines[k]).length;return cells>=2&&cells<=TABLE_COLUMNS&&isSeparator(lines[k+1]);}
  function startsBlock(k){var l=lines[k];return fenceOf(l)!==null||isRule(l)||headingOf(l)!==null||quotes(l)||listItemOf(l)!==null||tableAt(k);}
  // The code block opened at line k, to its closing fence or the end, without the fence's indentation
  // (so that code under a list item copies as written); `i` goes on after it.
  function codeBlock(k,fence){var code=[];i=k+1;while(i<lines.length&&!closesFence(lines[i],fence)){code.push(dedent(lines[i],fence.indent));i++;}i++;
    return '<pre><button class="copy">复制代码</button><code>'+escapeHtml(code.join("\n"))+"</code></pre>";}
  function nonBlank(k){while(k<lines.length&&!lines[k].trim())k++;return k;}
  while(i<lines.length){
    var line=lines[i];
    if(!line.trim()){i++;continue;}
    var fence=fenceOf(line);
    if(fence){out.push(codeBlock(i,fence));continue;}
    if(isRule(line)){out.push("<hr>");i++;continue;}
    var h=headingOf(line);
    if(h){out.push("<h"+h.level+">"+renderInline(h.text,base)+"</h"+h.level+">");i++;continue;}
    if(tableAt(i)){
      var head=splitRow(line);var aligns=splitRow(lines[i+1]).map(function(c){return c.startsWith(":")&&c.endsWith(":")?"center":c.endsWith(":")?"right":c.startsWith(":")?"left":"";});
      function cell(tag,c,k){return "<"+tag+(aligns[k]?' style="text-align:'+aligns[k]+'"':"")+">"+renderInline(c||"",base)+"</"+tag+">";}
      var html="<table><thead><tr>"+head.map(function(c,k){return cell("th",c,k);}).join("")+"</tr></thead><tbody>";i+=2;
      while(i<lines.length&&isTableRow(lines[i])){var cells=splitRow(lines[i]);html+="<tr>"+head.map(function(_,k){return cell("td",cells[k],k);}).join("")+"</tr>";i++;}
      out.push(html+"</tbody></table>");continue;}
    if(quotes(line)){var quoted=[];while(i<lines.length&&isQuote(lines[i])){quoted.push(unquote(lines[i]));i++;}out.push("<blockquote>"+renderBlocks(quoted.join("\n"),base,depth+1)+"</blockquote>");continue;}
    var item=listItemOf(line);
    if(item){var items=[];
      // Blank lines between items of one kind keep one list (a loose list).
      while(i<lines.length){var next=nonBlank(i);
        var m=next<lines.length?listItemOf(lines[next]):null;if(!m||m.ordered!==item.ordered)break;
        var body=renderInline(m.text,base);i=next+1;
        for(var after=nonBlank(i),f;after<lines.length&&(f=fenceOf(lines[after]))&&f.indent>=m.indent;after=nonBlank(i))body+=codeBlock(after,f);
        items.push("<li>"+body+"</li>");}
      out.push((item.ordered?(item.number===1?"<ol>":'<ol start="'+item.number+'">'):"<ul>")+items.join("")+(item.ordered?"</ol>":"</ul>"));continue;}
    var para=[line];i++;while(i<lines.length&&lines[i].trim()&&!startsBlock(i)){para.push(lines[i]);i++;}
    out.push("<p>"+renderInline(para.join("\n"),base)+"</p>");
  }
  return out.join("");
}
function renderMarkdown(text,base){
  var out="";var rest=String(text||"");var re=/<think>/i;
  while(rest.length){var open=rest.search(re);if(open<0){out+=renderBlocks(rest,base);break;}
    out+=renderBlocks(rest.slice(0,open),base);rest=rest.slice(open+7);var close=rest.search(/<\/think>/i);
    var inner=close<0?rest:rest.slice(0,close);out+='<div class="thinking">'+renderBlocks(inner,base)+"</div>";rest=close<0?"":rest.slice(close+8);}
  return out;
}
function readHistory(raw){try{var list=JSON.parse(raw);return Array.isArray(list)?list:[];}catch(e){return [];}}
function themeOf(stored){return stored==="light"?"light":"dark";}
function newConversationId(){return "c_"+Date.now().toString(36)+"_"+Math.random().toString(36).slice(2,7).padEnd(5,"0");}
// --- end of pure functions ---
if(typeof document!=="undefined"){(function(){
var HISTORY_KEY="kembry_transformers_history_v1",THEME_KEY="kembry_transformers_theme_v3";
var $=function(id){return document.getElementById(id);};
// blocked: the model cannot chat, so no path (button, Enter) may send.
var state={id:newConversationId(),messages:[],history:[],busy:false,blocked:false,controller:null,image:null,showAll:false};
function store(){try{localStorage.setItem(HISTORY_KEY,JSON.stringify(state.history));}catch(e){console.error("聊天记录保存失败",e);}}
function saveCurrent(){
  if(!state.messages.length)return;
  var entry={id:state.id,title:conversationTitle(state.messages),updatedAt:Date.now(),messages:JSON.parse(JSON.stringify(state.messages))};
  var at=state.history.findIndex(function(c){return c.id===state.id;});
  if(at>=0)state.history[at]=entry;else state.history.unshift(entry);
  state.history.sort(function(a,b){return b.updatedAt-a.updatedAt;});store();renderHistory();
}
function renderHistory(){
  var query=$("search").value.trim().toLowerCase();var list=$("history");list.innerHTML="";
  var matches=state.history.filter(function(c){return String(c.title||"").toLowerCase().indexOf(query)>=0;});
  var shown=state.showAll||query?matches:matches.slice(0,8);
  shown.forEach(function(c){var li=document.createElement("li");if(c.id===state.id)li.className="active";
    var span=document.createElement("span");span.textContent=c.title;li.appendChild(span);
    var del=document.createElement("button");del.textContent="×";del.title="删除对话";
    del.onclick=function(ev){ev.stopPropagation();state.history=state.history.filter(function(x){return x.id!==c.id;});store();if(c.id===state.id)startNew(false);renderHistory();};
    li.appendChild(del);li.onclick=function(){openConversation(c.id);};list.appendChild(li);});
  $("more").hidden=query!==""||matches.length<=8;$("more").textContent=state.showAll?"收起":"显示更多";
}
function bubble(role){var div=document.createElement("div");div.className="msg "+role;$("messages").appendChild(div);return div;}
function showMessage(m){var div=bubble(m.role);
  if(m.role==="user"){if(Array.isArray(m.content)){m.content.forEach(function(p){if(p.type==="image_url"){var img=document.createElement("img");img.src=p.image_url.url;img.alt="已发送的图片";img.title="点击查看图片";img.onclick=function(){$("viewer").querySelector("img").src=img.src;$("viewer").hidden=false;};div.appendChild(img);}});}
    div.appendChild(document.createTextNode(contentText(m.content)));}
  else div.innerHTML=renderMarkdown(m.content,location.href);
  return div;}
function renderMessages(){var box=$("messages");box.innerHTML="";
  if(!state.messages.length){box.innerHTML='<div id="empty"><h1>Hello there</h1><p class="muted">输入消息或上传图片，开始与本地模型对话。</p></div>';return;}
  state.messages.forEach(showMessage);box.scrollTop=box.scrollHeight;}
function setBusy(busy){state.busy=busy;$("send").disabled=busy||state.blocked;$("stop").disabled=!busy;$("status").hidden=!busy;if(busy)$("status").textContent="正在生成… · 0.0 tokens/s";}
function abortRunning(){if(state.controller)state.controller.abort();}
function startNew(save){abortRunning();if(save!==false)saveCurrent();state.id=newConversationId();state.messages=[];renderMessages();renderHistory();}
function openConversation(id){abortRunning();saveCurrent();var c=state.history.find(function(x){return x.id===id;});if(!c)return;state.id=c.id;state.messages=JSON.parse(JSON.stringify(c.messages||[]));renderMessages();renderHistory();}
function attach(file){if(!file||!String(file.type).startsWith("image/"))return;var reader=new FileReader();
  reader.onload=function(){state.image=reader.result;$("preview").querySelector("img").src=reader.result;$("preview").hidden=false;$("image-name").textContent=file.name||"已添加图片";};
  reader.onerror=function(){console.error("图片读取失败");};reader.readAsDataURL(file);}
function dropImage(){state.image=null;$("preview").hidden=true;$("image-name").textContent="";$("file").value="";}
async function send(){
  var text=$("input").value.trim();if(state.busy||state.blocked||(!text&&!state.image))return;
  $("input").value="";var content=state.image?[{type:"text",text:text},{type:"image_url",image_url:{url:state.image}}]:text;
  if(!state.messages.length)$("messages").innerHTML="";
  var user={role:"user",content:content};state.messages.push(user);showMessage(user);dropImage();saveCurrent();
  var div=bubble("assistant");setBusy(true);var controller=new AbortController();state.controller=controller;var answer="";
  try{
    var reply=await fetch("/v1/chat/completions",{method:"POST",headers:{"Content-Type":"application/json"},signal:controller.signal,
      body:JSON.stringify({model:"local",messages:state.messages,stream:true,temperature:0.7,top_p:0.9})});
    if(!reply.ok)throw new Error(await reply.text());
    var reader=reply.body.getReader();var decoder=new TextDecoder("utf-8");var carry="";
    while(true){var part=await reader.read();if(part.done)break;var split=splitSseLines(carry,decoder.decode(part.value,{stream:true}));carry=split.rest;
      split.lines.forEach(function(line){var event=parseSseLine(line);if(!event)return;if(event.error!==undefined)throw new Error(event.error);
        answer+=event.content;if(event.speed!==null)$("status").textContent="正在生成… · "+event.speed.toFixed(1)+" tokens/s";
        div.innerHTML=renderMarkdown(answer,location.href);$("messages").scrollTop=$("messages").scrollHeight;});}
    state.messages.push({role:"assistant",content:answer});saveCurrent();
  }catch(error){if(!(error&&error.name==="AbortError")){div.classList.add("failed");div.textContent="请求失败："+(error&&error.message||error);}}
  finally{state.controller=null;setBusy(false);}
}
function applyTheme(choice){var theme=themeOf(choice);document.documentElement.setAttribute("data-theme",theme);document.documentElement.setAttribute("data-theme-preference",theme);
  document.querySelectorAll("[data-theme-choice]").forEach(function(b){b.setAttribute("aria-pressed",String(b.dataset.themeChoice===theme));});}
async function init(){
  state.history=readHistory(localStorage.getItem(HISTORY_KEY));renderHistory();renderMessages();
  try{
    var health=await (await fetch("/health")).json();
    if(health.status==="error")throw new Error(health.error||"模型加载失败");
    if(health.status!=="ok")throw new Error("模型仍在加载，请刷新页面");
    var models=await fetch("/v1/models");if(!models.ok)throw new Error(await models.text());
    var list=await models.json();$("model-title").textContent=(list.data&&list.data[0]&&list.data[0].id)||"本地模型对话";
    if(String(health.kind||"").indexOf("generation")<0){$("status").textContent="当前模型不是聊天生成架构";$("status").hidden=false;state.blocked=true;$("send").disabled=true;$("input").placeholder="该模型任务类型不支持聊天；可通过对应 API 接口调用";}
    else{$("status").textContent="";$("status").hidden=true;}
    $("image-button").hidden=health.kind!=="vision-language-generation";
  }catch(error){$("status").textContent="连接失败："+(error&&error.message||error);$("status").hidden=false;}
}
applyTheme(localStorage.getItem(THEME_KEY));
document.querySelectorAll("[data-theme-choice]").forEach(function(b){b.onclick=function(){try{localStorage.setItem(THEME_KEY,b.dataset.themeChoice);}catch(e){}applyTheme(b.dataset.themeChoice);};});
$("send").onclick=send;$("stop").onclick=abortRunning;
$("input").addEventListener("keydown",function(ev){if(ev.key==="Enter"&&!ev.shiftKey&&!ev.isComposing){ev.preventDefault();send();}});
$("new-chat").onclick=function(){startNew();};$("search").oninput=renderHistory;$("more").onclick=function(){state.showAll=!state.showAll;renderHistory();};
// Clearing also drops the stored copy, so a cleared conversation does not come back on reload.
$("clear").onclick=function(){abortRunning();state.messages=[];state.history=state.history.filter(function(c){return c.id!==state.id;});store();renderMessages();renderHistory();};
$("collapse").onclick=function(){$("sidebar").classList.add("collapsed");};$("expand").onclick=function(){$("sidebar").classList.remove("collapsed");};
$("image-button").onclick=function(){$("file").click();};$("file").onchange=function(){attach($("file").files[0]);};$("remove-image").onclick=dropImage;
$("viewer").onclick=function(){$("viewer").hidden=true;};
$("messages").addEventListener("click",function(ev){var b=ev.target.closest&&ev.target.closest("button.copy");if(!b)return;var code=b.parentNode.querySelector("code").textContent;
  navigator.clipboard.writeText(code).then(function(){b.textContent="已复制";},function(){b.textContent="复制失败";}).finally(function(){setTimeout(function(){b.textContent="复制代码";},1200);});});
var composer=$("composer");composer.addEventListener("dragover",function(ev){ev.preventDefault();composer.classList.add("drag");});
composer.addEventListener("dragleave",function(){composer.classList.remove("drag");});
composer.addEventListener("drop",function(ev){ev.preventDefault();composer.classList.remove("drag");attach(ev.dataTransfer.files[0]);});
window.addEventListener("beforeunload",saveCurrent);
init();
})();}
</script>
</body>
</html>"""


def main(argv=None):
    global args, custom_args, MODEL_PATH, MODEL_NAME
    args, rest = build_main_parser().parse_known_args(argv)
    try:
        custom_args = parse_custom_model_args(rest)
    except (CustomArgsError, SystemExit) as error:
        text = str(error) if isinstance(error, CustomArgsError) else "Transformers 自定义参数无效或不受支持。请检查参数名称和取值。"
        sys.stderr.write("Transformers 自定义参数解析失败：{}\n".format(text))
        sys.exit(1)
    MODEL_PATH = args.model_path
    MODEL_NAME = args.model_name
    app = create_app()
    threading.Thread(target=load_model, daemon=True).start()
    return app


def serve(argv=None):
    application = main(argv)
    import uvicorn

    stop_signal.arm(STOP_SECONDS)

    class StoppingServer(uvicorn.Server):
        # uvicorn waits for running responses before it exits; streamed answers end first. Newer
        # uvicorn calls this as a plain signal handler, on the event loop's thread at any point.
        def handle_exit(self, sig, frame):
            stop_signal.request()
            super().handle_exit(sig, frame)

    StoppingServer(uvicorn.Config(application, host=args.host, port=args.port, log_level="info")).run()


if __name__ == "__main__":
    serve()
