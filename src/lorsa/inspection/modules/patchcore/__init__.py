"""PatchCore building blocks: the DINOv2 patch-feature extractor, greedy coreset sampling and the patch memory bank."""
