# Test stand-in for the Transformers library. Behaviour comes from the "_fake" member of the
# model folder's config.json, so the start's probes and the server read the same switches:
#   probe_error: AutoConfig fails with this text (exit code 1 in a probe)
#   missing_import: AutoProcessor fails with "No module named '<name>'"
#   load_delay: seconds the model load takes; load_gate: the load waits until this file exists
#   load_error: the model load fails with this text; fail_classes: auto classes whose load fails
#   no_split_classes: auto classes that refuse a device map, as classes without split rules do
#   reply: the words the model answers with (default "hello from the stub model")
#   token_delay: seconds between words; endless: the answer repeats its words until it is stopped or
#   reaches its limit (a test that wants it long raises the context)
#   hold_gate: after its first word a longer answer waits until this file exists (or it is stopped)
#   token_type_ids: the tokenizer also returns token_type_ids, as a plain fast tokenizer does
#   forward_inputs: the inputs the model's forward names (default: those of the library's classes of
#   its kind); forward refuses any other, and generate refuses what neither it nor forward names
# Forward passes are deterministic: a token's hidden state is [length of its word, 1] (padding
# [100, 100]); a classifier's logits for an input of n words are [n, 1, 0, ...].
import inspect
import json
import os
import queue
import sys
import threading
import time

import torch


def _read_config(folder):
    with open(os.path.join(folder, "config.json"), "r", encoding="utf-8") as handle:
        return json.load(handle)


class _Config:
    def __init__(self, data):
        self.__dict__.update({k: v for k, v in data.items() if not k.startswith("_")})
        self._fake = data.get("_fake", {})
        self.architectures = data.get("architectures")
        self.model_type = data.get("model_type", "stub")


class AutoConfig:
    @staticmethod
    def from_pretrained(folder, **kwargs):
        data = _read_config(folder)
        fake = data.get("_fake", {})
        if fake.get("probe_error"):
            raise ValueError(fake["probe_error"])
        return _Config(data)


class BatchEncoding(dict):
    def to(self, device):
        return self


_vocab = ["<eos>"]
_lock = threading.Lock()


def _id(word):
    with _lock:
        if word not in _vocab:
            _vocab.append(word)
        return _vocab.index(word)


class _Tokenizer:
    eos_token_id = 0

    def __init__(self, fake=None):
        self.fake = fake or {}

    def encode(self, text, add_special_tokens=True):
        return [_id(word) for word in str(text).split()]

    def decode(self, ids, skip_special_tokens=False):
        return " ".join(_vocab[i] for i in ids if not (skip_special_tokens and i == 0))

    def __call__(self, text, return_tensors=None, **kwargs):
        items = text if isinstance(text, list) else [text]
        rows = [self.encode(item) for item in items]
        width = max(len(r) for r in rows)
        mask = [[1] * len(r) + [0] * (width - len(r)) for r in rows]
        rows = [r + [0] * (width - len(r)) for r in rows]
        batch = BatchEncoding(input_ids=torch.tensor(rows, torch.int64), attention_mask=torch.tensor(mask, torch.int64))
        if self.fake.get("token_type_ids"):
            batch["token_type_ids"] = torch.tensor([[0] * width for _ in rows], torch.int64)
        return batch

    def batch_decode(self, rows, skip_special_tokens=False):
        return [self.decode(row, skip_special_tokens) for row in rows.tolist()]


class AutoTokenizer:
    @staticmethod
    def from_pretrained(folder, **kwargs):
        return _Tokenizer(_read_config(folder).get("_fake", {}))


class AutoProcessor:
    @staticmethod
    def from_pretrained(folder, **kwargs):
        fake = _read_config(folder).get("_fake", {})
        if fake.get("missing_import"):
            raise ImportError("No module named '{}'".format(fake["missing_import"]))
        processor = _Processor(fake)
        processor.tokenizer = _Tokenizer(fake)
        return processor


class _Processor(_Tokenizer):
    def __call__(self, data=None, sampling_rate=None, return_tensors=None, **kwargs):
        if sampling_rate is None:
            return _Tokenizer.__call__(self, data if data is not None else kwargs.get("text"), return_tensors)
        # The rate leads the features, so the stub model can say what the processor was given.
        return BatchEncoding(input_features=torch.tensor([[float(sampling_rate)] + list(data)]))

    def get_decoder_prompt_ids(self, language=None, task=None):
        return [(1, "language=" + language), (2, "task=" + task)]


class _Output:
    def __init__(self, **values):
        self.__dict__.update(values)


# What the forward passes of the library's classes name, by the auto class that loads them.
_FORWARD_INPUTS = {
    "AutoModelForCausalLM": ["input_ids", "attention_mask", "position_ids", "past_key_values", "inputs_embeds",
                             "labels", "use_cache", "cache_position"],
    "AutoModelForSeq2SeqLM": ["input_ids", "attention_mask", "decoder_input_ids", "decoder_attention_mask",
                              "encoder_outputs", "past_key_values", "labels", "use_cache"],
    "AutoModelForSpeechSeq2Seq": ["input_features", "attention_mask", "decoder_input_ids", "encoder_outputs",
                                  "past_key_values", "labels", "use_cache"],
    "AutoModelForImageTextToText": ["input_ids", "pixel_values", "attention_mask", "position_ids", "past_key_values",
                                    "labels", "use_cache"],
}
_ENCODER_INPUTS = ["input_ids", "attention_mask", "token_type_ids", "position_ids", "inputs_embeds", "labels"]
# Settings generate() takes into its generation configuration rather than handing them to the model.
_GENERATION_SETTINGS = {"do_sample", "temperature", "top_p", "pad_token_id", "forced_decoder_ids"}


def _signature(names):
    return inspect.Signature([inspect.Parameter(name, inspect.Parameter.POSITIONAL_OR_KEYWORD, default=None)
                              for name in names])


class _Model:
    main_input_name = "input_ids"

    def __init__(self, folder, kwargs, loader):
        self.fake = _read_config(folder).get("_fake", {})
        self.kwargs = kwargs
        self.config = kwargs.get("config")
        self.loader = loader
        names = self.fake.get("forward_inputs") or _FORWARD_INPUTS.get(loader, _ENCODER_INPUTS)
        if loader == "AutoModelForSpeechSeq2Seq":
            self.main_input_name = "input_features"

        def forward(**inputs):
            sys.stdout.write("[stub] forward {}\n".format(",".join(sorted(inputs))))
            unknown = sorted(set(inputs) - set(names))
            if unknown:
                raise TypeError("forward() got an unexpected keyword argument '{}'".format(unknown[0]))
            return self._forward(**inputs)
        forward.__signature__ = _signature(names)
        self.forward = forward

    def __call__(self, **inputs):
        return self.forward(**inputs)

    def prepare_inputs_for_generation(self, input_ids, past_key_values=None, attention_mask=None, inputs_embeds=None,
                                      cache_position=None, **kwargs):
        return dict(kwargs, input_ids=input_ids, attention_mask=attention_mask)

    def _check_model_kwargs(self, inputs):
        # The library's own check: what neither prepare_inputs_for_generation nor forward names is refused.
        taken = set(inspect.signature(self.prepare_inputs_for_generation).parameters)
        taken |= set(inspect.signature(self.forward).parameters)
        unused = [key for key, value in inputs.items()
                  if value is not None and key not in taken and key not in _GENERATION_SETTINGS]
        if unused:
            raise ValueError("The following `model_kwargs` are not used by the model: {} (note: typos in the generate "
                             "arguments will also show up in this list)".format(unused))

    def _forward(self, input_ids=None, attention_mask=None, **kwargs):
        rows = input_ids.tolist()
        hidden = [[[100.0, 100.0] if i == 0 else [float(len(_vocab[i])), 1.0] for i in row] for row in rows]
        classes = max(2, len(getattr(self.config, "id2label", None) or {}))
        logits = [([float(sum(1 for i in row if i)), 1.0] + [0.0] * classes)[:classes] for row in rows]
        return _Output(last_hidden_state=torch.tensor(hidden), logits=torch.tensor(logits))

    def _transcribe(self, input_features, forced_decoder_ids=None, **kwargs):
        rate, samples = int(input_features.tolist()[0][0]), input_features.tolist()[0][1:]
        words = ["heard", "{}".format(len(samples)), "samples", "at", "{}".format(rate), "Hz",
                 "mean={:.3f}".format(sum(samples) / max(1, len(samples)))]
        words += [text for _, text in forced_decoder_ids or []]
        return torch.tensor([[0] + [_id(word) for word in words] + [0]], torch.int64)

    def to(self, device):
        return self

    def eval(self):
        return self

    def parameters(self):
        return iter(())

    def generate(self, input_ids=None, max_new_tokens=1, streamer=None, stopping_criteria=None, **kwargs):
        given = {key for key, value in dict(kwargs, input_ids=input_ids).items()
                 if value is not None and key not in _GENERATION_SETTINGS}
        sys.stdout.write("[stub] inputs of generate: {}\n".format(",".join(sorted(given))))
        self._check_model_kwargs(dict(kwargs, input_ids=input_ids))
        if "input_features" in kwargs:
            return self._transcribe(**kwargs)
        prompt = input_ids.tolist()[0] if input_ids is not None else []
        words = self.fake.get("reply", "hello from the stub model").split()
        settings = "max_new_tokens={} do_sample={} temperature={} top_p={} prompt_tokens={}".format(
            max_new_tokens, kwargs.get("do_sample"), kwargs.get("temperature"), kwargs.get("top_p"), len(prompt))
        sys.stdout.write("[stub] generate {}\n".format(settings))
        answer = []
        plan = words + settings.split()
        if self.fake.get("endless"):
            plan = words * 1000000
        if streamer is not None:
            streamer.put(input_ids)
        stopped = lambda: stopping_criteria and any(rule(None, None) for rule in stopping_criteria)
        for word in plan[:max_new_tokens]:
            if stopped():
                sys.stdout.write("[stub] generation stopped\n")
                break
            answer.append(_id(word))
            if streamer is not None:
                streamer.put(torch.tensor([answer[-1]], torch.int64))
            time.sleep(self.fake.get("token_delay", 0))
            if len(answer) == 1 and len(plan[:max_new_tokens]) > 1 and self.fake.get("hold_gate"):
                for _ in range(6000):
                    if os.path.exists(self.fake["hold_gate"]) or stopped():
                        break
                    time.sleep(0.01)
        if streamer is not None:
            streamer.end()
        # Encoder-decoder models answer after a decoder start token instead of after the prompt.
        lead = [0] if self.loader == "AutoModelForSeq2SeqLM" else prompt
        return torch.tensor([lead + answer], torch.int64)


def _loader(name):
    class Loader:
        @staticmethod
        def from_pretrained(folder, **kwargs):
            fake = _read_config(folder).get("_fake", {})
            shown = {k: v for k, v in kwargs.items() if k != "config"}
            sys.stdout.write("[stub] {}.from_pretrained {}\n".format(name, json.dumps(shown, default=str, sort_keys=True)))
            time.sleep(fake.get("load_delay", 0))
            if fake.get("load_gate"):
                for _ in range(6000):
                    if os.path.exists(fake["load_gate"]):
                        break
                    time.sleep(0.01)
                else:
                    raise RuntimeError("the test never opened the load gate")
            if name in fake.get("no_split_classes", []) and kwargs.get("device_map") is not None:
                raise ValueError("{} does not support `device_map='{}'`. To implement support, the model class needs to "
                                 "implement the `_no_split_modules` attribute.".format(name, kwargs["device_map"]))
            if name in fake.get("fail_classes", []):
                raise OSError("{} cannot load this model".format(name))
            if fake.get("load_error"):
                raise RuntimeError(fake["load_error"])
            return _Model(folder, kwargs, name)

    Loader.__name__ = name
    return Loader


_CLASSES = ["AutoModel", "AutoModelForCausalLM", "AutoModelForSeq2SeqLM", "AutoModelForSequenceClassification",
            "AutoModelForSpeechSeq2Seq", "AutoModelForImageTextToText", "AutoModelForVision2Seq", "T5EncoderModel"]
for _name in _CLASSES:
    globals()[_name] = _loader(_name)


def __getattr__(name):
    raise AttributeError(name)


class StoppingCriteria:
    pass


class StoppingCriteriaList(list):
    pass


class TextStreamer:
    """The library's streamer contract: the prompt's ids first (skipped when asked), then each new
    id; finished text goes to on_finalized_text, and end() flushes with stream_end=True."""

    def __init__(self, tokenizer, skip_prompt=False, **decode_kwargs):
        self.tokenizer = tokenizer
        self.skip_prompt = skip_prompt
        self.next_tokens_are_prompt = True

    def put(self, value):
        if self.skip_prompt and self.next_tokens_are_prompt:
            self.next_tokens_are_prompt = False
            return
        for i in value.data.reshape(-1).tolist():
            if i != 0:
                self.on_finalized_text(_vocab[i] + " ")

    def end(self):
        self.next_tokens_are_prompt = True
        self.on_finalized_text("", stream_end=True)

    def on_finalized_text(self, text, stream_end=False):
        sys.stdout.write(text + ("\n" if stream_end else ""))
