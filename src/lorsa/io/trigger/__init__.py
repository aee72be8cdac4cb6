"""Triggers: the trigger bases, the PLC-coil edge trigger, the software trigger and the camera-coupled hardware trigger."""
