"""The self-trained anomaly module's background segmentation-preview jobs."""
