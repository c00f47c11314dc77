package com.kiv.mtv.isdbt;

/** The tuner's detailed signal record (master half); filled by the natives without a constructor. */
public class SignalInfo {
    public int lock;
    public double dsnr, dberinst, dperinst;
    public int dagc;
    public double rssi;

    @Override
    public String toString() {
        return String.format("lock %d snr %.2f dB ber %.3e per %.3e agc %d rssi %.1f dBm", lock, dsnr, dberinst, dperinst,
                dagc, rssi);
    }
}
