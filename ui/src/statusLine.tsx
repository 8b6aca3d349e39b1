import { createContext, useContext, useState, type ReactNode } from "react";

// The dashboard's one-line report of the last thing that happened. Any part may set
// it; only the footer reads it, so setting it redraws nothing else.
const SetStatusContext = createContext<(text: string) => void>(() => {});
const StatusTextContext = createContext("Ready");

export function StatusLineProvider({ children }: { children: ReactNode }) {
  const [text, setText] = useState("Ready");
  return (
    <SetStatusContext.Provider value={setText}>
      <StatusTextContext.Provider value={text}>{children}</StatusTextContext.Provider>
    </SetStatusContext.Provider>
  );
}

export function useSetStatus(): (text: string) => void {
  return useContext(SetStatusContext);
}

export function useStatusText(): string {
  return useContext(StatusTextContext);
}
