"""Prints what mido reads from a MIDI file, one fact per line.

type <format>, ppq <ticks per beat>, tracks <count>, then per track:
track <index> <name>, note <track> <channel> <start> <end> <key> <velocity>,
tempo <tick> <tempo>, meter <tick> <numerator> <denominator>, text <tick> <length>.
"""
import sys

import mido

sys.stdout.reconfigure(encoding="utf-8")
midi = mido.MidiFile(sys.argv[1], clip=False, charset="utf-8")
print("type", midi.type)
print("ppq", midi.ticks_per_beat)
print("tracks", len(midi.tracks))
for index, track in enumerate(midi.tracks):
    tick = 0
    name = ""
    sounding = {}
    for message in track:
        tick += message.time
        if message.type == "track_name" and not name:
            name = message.name
        elif message.type == "set_tempo":
            print("tempo", tick, message.tempo)
        elif message.type == "time_signature":
            print("meter", tick, message.numerator, message.denominator)
        elif message.type == "text":
            print("text", tick, len(message.text))
        elif message.type == "note_on" and message.velocity > 0:
            sounding[(message.channel, message.note)] = (tick, message.velocity)
        elif message.type in ("note_on", "note_off"):
            start, velocity = sounding.pop((message.channel, message.note))
            print("note", index, message.channel, start, tick, message.note, velocity)
    print("track", index, name)
