#pragma once
// The kit's pictograms: vector figures on a 20 by 20 design grid, painted in
// one colour into any square. Codes 0 to 229; anything above paints nothing.
#include <cstdint>

#include "kit/colour.hpp"

struct ImDrawList;
struct ImRect;

namespace kit {

enum class IconKind : std::uint8_t {
  // Navigation
  Home, Search, ChevronLeft, ChevronRight, ChevronUp, ChevronDown, ChevronsLeft, ChevronsRight, ChevronsUpDown,
  ArrowLeft, ArrowRight, ArrowUp, ArrowDown, ArrowUpRight, ArrowDownLeft, CornerDownRight, CornerUpLeft,
  ExternalLink, MoreHorizontal, MoreVertical, Move, GripVertical, GripHorizontal, Expand, Shrink, Fullscreen,
  Restore, SignIn, SignOut, Compass,
  // Layout and view (30)
  Grid, SidebarLeft, SidebarRight, PanelTop, PanelBottom, SplitColumns, SplitRows, Columns, Rows, ListBulleted,
  ListTree, Kanban, Table, Layers, ZoomIn, ZoomOut, Crosshair, Pin, PinOff, BrowserWindow,
  // Files and documents (50)
  Folder, FolderOpen, FolderPlus, File, FileText, FilePlus, FileCode, FileMusic, FileImage, FileArchive, FileCheck,
  Download, Upload, FileImport, FileExport, Save, Archive, Inbox, Clipboard, ClipboardCheck, Paperclip, Link, Unlink,
  Bookmark,
  // Editing (74)
  Plus, Minus, Close, Undo, Redo, Copy, Duplicate, Trash, Edit, Cut, Eraser, Wand, Dice, SplitDashed, MergeColumns,
  AddColumn, RemoveColumn, Filter, SortArrows, Refresh, AlignLeft, AlignCenter, AlignRight, Type, Palette, Droplet,
  // Audio and media (100)
  SlidersVertical, SlidersHorizontal, AudioWave, AudioLevels, Play, Pause, Stop, Record, SkipBack, SkipForward,
  Rewind, FastForward, Repeat, RepeatOne, Shuffle, Music, VolumeHigh, VolumeLow, VolumeMuted, Microphone,
  MicrophoneOff, Headphones, Speaker, PianoKeys, Metronome, LoopAdd, TuningFork, MidiConnector, Jack, VideoCamera,
  Camera,
  // Status and security (131)
  Check, Info, Warning, AlertCircle, Eye, EyeOff, Lock, Unlock, CheckCircle, CloseCircle, HelpCircle, MinusCircle,
  PlusCircle, Ban, Shield, ShieldCheck, ShieldAlert, Key, Fingerprint, BadgeCheck, Spinner, Hourglass,
  // Technology (153)
  Command, Terminal, Code, Braces, Brackets, Bug, Cpu, MemoryModule, HardDrive, Database, Server, Usb, Plug, Cable,
  Wifi, WifiOff, Broadcast, Sitemap, GitBranch, GitCommit, GitMerge, Binary, QrCode, Webhook,
  // Data and commerce (177)
  Activity, TrendingUp, TrendingDown, BarChart, LineChart, PieChart, Gauge, Percent, Dollar, Coins, CreditCard,
  Receipt, Wallet, Calculator, Scale, Briefcase, Package, ShoppingBag,
  // System and devices (195)
  Settings, Globe, Clock, Timer, Calendar, Sun, Moon, Monitor, Laptop, Smartphone, Keyboard, Printer, Cloud,
  CloudUpload, CloudDownload, Zap, Power, Battery,
  // Social (213)
  Bell, BellOff, Tag, Hash, Sparkles, Star, Heart, User, Users, UserPlus, Mail, Send, Message, Flag, Award, Flame,
  Lightbulb,
};

inline constexpr int kIconCount = 230;
// The byte components store for "no icon".
inline constexpr IconKind kNoIcon = static_cast<IconKind>(230);

namespace icons {

// Paints the icon into the largest square that fits in `rect`, centred on it.
// A rectangle without a positive finite side, or a code of 230 or above,
// paints nothing.
void paint(IconKind kind, ImDrawList* painter, const ImRect& rect, Colour colour);

}  // namespace icons
}  // namespace kit
