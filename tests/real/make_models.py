# Makes the tiny models of the real-library tests: random weights, tokenizers trained here on a
# few sentences, and for the two generators a few training steps on those sentences, so that
# greedy answers are words with spaces (the library's streamer sends text at word ends) and not
# an end token at once. Nothing is downloaded. Usage: make_models.py OUT_DIR [NAME...]
import json
import os
import sys

import torch
import transformers
from tokenizers import Tokenizer, decoders, models, pre_tokenizers, processors, trainers

# Few threads: the machine is shared and the models are tiny.
torch.set_num_threads(2)

SENTENCES = [
    "The cat sat on the mat.",
    "A dog sleeps in the warm sun.",
    "Local models answer questions on this machine.",
    "The weather today is cold and rainy.",
    "She reads a book about the history of the sea.",
    "Trains leave the station every ten minutes.",
    "我们在本地运行一个很小的模型。",
    "Hello there, how are you today?",
] * 4

CHAT_TEMPLATE = ("{% for m in messages %}<|{{ m['role'] }}|>{{ m['content'] }}</s>{% endfor %}"
                 "{% if add_generation_prompt %}<|assistant|>{% endif %}")


def byte_level_tokenizer(special):
    tok = Tokenizer(models.BPE(unk_token="<unk>"))
    tok.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False)
    tok.decoder = decoders.ByteLevel()
    tok.train_from_iterator(SENTENCES, trainers.BpeTrainer(
        vocab_size=400, special_tokens=special, initial_alphabet=pre_tokenizers.ByteLevel.alphabet()))
    return tok


def fit(model, batches, steps=80):
    """A few optimiser steps over `batches` (lists of keyword tensors with labels)."""
    optimiser = torch.optim.AdamW(model.parameters(), lr=1e-2)
    model.train()
    for step in range(steps):
        loss = model(**batches[step % len(batches)]).loss
        loss.backward()
        optimiser.step()
        optimiser.zero_grad()
    model.eval()


def causal_lm(out):
    tok = byte_level_tokenizer(["<unk>", "<s>", "</s>", "<pad>", "<|user|>", "<|assistant|>", "<|system|>"])
    fast = transformers.PreTrainedTokenizerFast(
        tokenizer_object=tok, bos_token="<s>", eos_token="</s>", pad_token="<pad>", unk_token="<unk>",
        model_input_names=["input_ids", "attention_mask"])
    fast.chat_template = CHAT_TEMPLATE
    config = transformers.LlamaConfig(
        vocab_size=len(fast), hidden_size=32, intermediate_size=64, num_hidden_layers=2, num_attention_heads=4,
        num_key_value_heads=2, max_position_embeddings=512, bos_token_id=fast.bos_token_id,
        eos_token_id=fast.eos_token_id, pad_token_id=fast.pad_token_id, tie_word_embeddings=True)
    torch.manual_seed(1)
    model = transformers.LlamaForCausalLM(config)
    chats = [fast.apply_chat_template([{"role": "user", "content": q}, {"role": "assistant", "content": a}], tokenize=False)
             for q, a in zip(SENTENCES[1:9], SENTENCES[:8])]
    batch = fast(chats, padding=True, return_tensors="pt")
    batch["labels"] = batch["input_ids"].masked_fill(batch["attention_mask"] == 0, -100)
    fit(model, [batch])
    model.save_pretrained(out, safe_serialization=True)
    fast.save_pretrained(out)


def causal_lm_with_token_types(out):
    """A Falcon-style checkpoint: its plain fast tokenizer also returns token_type_ids, which the
    model's forward does not take."""
    tok = byte_level_tokenizer(["<unk>", "<s>", "</s>", "<pad>", "<|user|>", "<|assistant|>", "<|system|>"])
    fast = transformers.PreTrainedTokenizerFast(
        tokenizer_object=tok, bos_token="<s>", eos_token="</s>", pad_token="<pad>", unk_token="<unk>")
    fast.chat_template = CHAT_TEMPLATE
    config = transformers.FalconConfig(
        vocab_size=len(fast), hidden_size=32, num_hidden_layers=2, num_attention_heads=4, max_position_embeddings=512,
        bos_token_id=fast.bos_token_id, eos_token_id=fast.eos_token_id, pad_token_id=fast.pad_token_id)
    torch.manual_seed(5)
    model = transformers.FalconForCausalLM(config)
    chats = [fast.apply_chat_template([{"role": "user", "content": q}, {"role": "assistant", "content": a}], tokenize=False)
             for q, a in zip(SENTENCES[1:9], SENTENCES[:8])]
    batch = fast(chats, padding=True, return_tensors="pt")
    assert "token_type_ids" in batch, "the tokenizer was meant to return token_type_ids"
    del batch["token_type_ids"]
    batch["labels"] = batch["input_ids"].masked_fill(batch["attention_mask"] == 0, -100)
    fit(model, [batch])
    model.save_pretrained(out, safe_serialization=True)
    fast.save_pretrained(out)


def wordpiece_tokenizer():
    tok = Tokenizer(models.WordPiece(unk_token="[UNK]"))
    tok.pre_tokenizer = pre_tokenizers.BertPreTokenizer()
    tok.decoder = decoders.WordPiece()
    special = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
    tok.train_from_iterator(SENTENCES, trainers.WordPieceTrainer(vocab_size=300, special_tokens=special))
    cls, sep = tok.token_to_id("[CLS]"), tok.token_to_id("[SEP]")
    tok.post_processor = processors.TemplateProcessing(
        single="[CLS] $A [SEP]", pair="[CLS] $A [SEP] $B:1 [SEP]:1", special_tokens=[("[CLS]", cls), ("[SEP]", sep)])
    return transformers.PreTrainedTokenizerFast(
        tokenizer_object=tok, cls_token="[CLS]", sep_token="[SEP]", pad_token="[PAD]", unk_token="[UNK]",
        mask_token="[MASK]")


def bert_config(tokenizer, **extra):
    return transformers.BertConfig(
        vocab_size=len(tokenizer), hidden_size=32, intermediate_size=64, num_hidden_layers=2, num_attention_heads=4,
        max_position_embeddings=512, pad_token_id=tokenizer.pad_token_id, **extra)


def encoder(out):
    fast = wordpiece_tokenizer()
    torch.manual_seed(2)
    transformers.BertModel(bert_config(fast)).save_pretrained(out, safe_serialization=True)
    fast.save_pretrained(out)


def classifier(out):
    fast = wordpiece_tokenizer()
    torch.manual_seed(3)
    config = bert_config(fast, id2label={0: "negative", 1: "neutral", 2: "positive"},
                         label2id={"negative": 0, "neutral": 1, "positive": 2})
    transformers.BertForSequenceClassification(config).save_pretrained(out, safe_serialization=True)
    fast.save_pretrained(out)


def encoder_decoder(out):
    tok = byte_level_tokenizer(["<unk>", "<s>", "</s>", "<pad>"])
    fast = transformers.PreTrainedTokenizerFast(
        tokenizer_object=tok, bos_token="<s>", eos_token="</s>", pad_token="<pad>", unk_token="<unk>",
        model_input_names=["input_ids", "attention_mask"])
    config = transformers.BartConfig(
        vocab_size=len(fast), d_model=32, encoder_layers=2, decoder_layers=2, encoder_attention_heads=4,
        decoder_attention_heads=4, encoder_ffn_dim=64, decoder_ffn_dim=64, max_position_embeddings=512,
        bos_token_id=fast.bos_token_id, eos_token_id=fast.eos_token_id, pad_token_id=fast.pad_token_id,
        decoder_start_token_id=fast.eos_token_id, forced_eos_token_id=None)
    torch.manual_seed(4)
    model = transformers.BartForConditionalGeneration(config)
    batch = fast(SENTENCES[:8], padding=True, return_tensors="pt")
    target = fast(SENTENCES[1:9], padding=True, return_tensors="pt")["input_ids"]
    batch["labels"] = target.masked_fill(target == fast.pad_token_id, -100)
    fit(model, [batch])
    model.save_pretrained(out, safe_serialization=True)
    fast.save_pretrained(out)


MAKERS = {"tiny-llama": causal_lm, "tiny-falcon": causal_lm_with_token_types, "tiny-bert": encoder,
          "tiny-bert-labels": classifier, "tiny-bart": encoder_decoder}


def main(out_dir, names=None):
    for name in names or MAKERS:
        folder = os.path.join(out_dir, name)
        MAKERS[name](folder)
        with open(os.path.join(folder, "config.json"), encoding="utf-8") as handle:
            print(name, json.load(handle)["architectures"])


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2:])
