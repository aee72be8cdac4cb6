"""Result sinks: PLC holding registers over Modbus TCP, the OK/NG digital output, the record-store feed and a fake PLC for tests."""
