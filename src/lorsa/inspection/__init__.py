"""Inspection: the base class and registry of inspection modules, the GPU memory guard, the
object detector and the built-in inspection modules."""
