"""Blobule's own tools in Python: the sweep's experiments, summaries and the files they write."""
